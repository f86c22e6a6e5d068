#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "codec/TMimeCoder.h"
#include "support/FaultyFileApi.h"
#include "support/OutboundFixture.h"
#include "util/TextFunctions.h"

namespace {

// Netmail written on this node: the paths in its subject are honoured.
constexpr uint16_t kLocalAttached = kAttrFileAttached | kAttrLocal;

constexpr const char* kHeader =
    "From: \"John Doe\" <john@example.org>\r\n"
    "Date: Fri, 07 Mar 1997 14:22:05 +0000\r\n"
    "Reply-To: \"John Doe\" <john@example.org>\r\n"
    "Message-ID: <id>\r\n"
    "X-Mailer: Kestro (v1.4)\r\n";

std::string Lines(const std::string& text) {
  std::string result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    result += text.substr(start, end - start) + "|";
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return result;
}

std::string Base64Lines(const std::string& bytes) {
  TMimeCoder coder;
  coder.Init(0);
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 54) {
    const std::string block = bytes.substr(i, 54);
    text += coder.EncodeBlock(reinterpret_cast<const unsigned char*>(block.data()),
                              static_cast<int>(block.size())) +
            "\r\n";
  }
  return text;
}

class AttachmentsTest : public OutboundTest {
 protected:
  AttachmentsTest() : user(AddUser("John Doe", {2, 5020, 100, 0}, "john@example.org")) {}
  // The boundary the fixed clock's generator gives.
  std::string Boundary() {
    platform::FixedClock fresh(clock.Time);
    const uint16_t high = static_cast<uint16_t>(fresh.Random(65530));
    const uint16_t low = static_cast<uint16_t>(fresh.Random(65530));
    return std::string(14, '-') + HexWord(high) + HexWord(low);
  }
  TUser& user;
};

TEST_F(AttachmentsTest, MimeLayoutForOneFile) {
  const std::string data = "0123456789";
  dir.WriteFile("files/data.bin", data);
  const std::string message =
      Gate(OutboundHeader("John Doe", "friend@example.net", "files/data.bin", kLocalAttached),
           "\x01PID: x\rHello\r");
  const std::string b = Boundary();
  EXPECT_EQ(22u, b.size());
  EXPECT_EQ(std::string(kHeader) + "Subject: files/data.bin\r\n" +
                "MIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"" +
                b + "\"\r\n\r\n" +
                "This is a MIME-encoded message\r\n\r\n"
                "--" +
                b + "\r\n" +
                "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
                Base64Lines(data) + "\r\n--" + b + "\r\n" +
                "Content-type: text/plain\r\n"
                "Content-transfer-encoding: 8bit\r\n\r\n"
                "Hello\r\n--" +
                b + "--\r\n",
            message);
}

TEST_F(AttachmentsTest, MimeTextPartCarriesTheCharset) {
  user.Table = &AddTable("Cyr", "koi8-r");
  dir.WriteFile("a.txt", "x");
  const std::string message =
      Gate(OutboundHeader("John Doe", "friend@example.net", "a.txt", kLocalAttached), "\x80\r");
  EXPECT_NE(std::string::npos, message.find("\r\nContent-type: text/plain; charset=koi8-r\r\n"
                                            "Content-transfer-encoding: 8bit\r\n\r\n\xE0\r\n--"));
  EXPECT_EQ(std::string::npos, message.find("MIME-version"));
}

TEST_F(AttachmentsTest, FiftyFourBytesMakeOneFullLine) {
  dir.WriteFile("f54", std::string(54, 'z'));
  const std::string message =
      Gate(OutboundHeader("John Doe", "friend@example.net", "f54", kLocalAttached), "");
  const std::string line = Base64Lines(std::string(54, 'z'));
  EXPECT_EQ(74u, line.size());
  EXPECT_NE(std::string::npos, message.find("\r\n\r\n" + line + "\r\n--"));
}

TEST_F(AttachmentsTest, MissingFileIsLeftOutAndTheNextOneGoes) {
  dir.WriteFile("second.bin", "2");
  const std::string message = Gate(OutboundHeader("John Doe", "friend@example.net",
                                                  "  missing.bin   second.bin ", kLocalAttached),
                                   "Hello\r");
  const std::string b = Boundary();
  EXPECT_EQ("MIME-Version: 1.0|Content-Type: multipart/mixed; boundary=\"" + b +
                "\"||This is a MIME-encoded message||--" + b +
                "|Content-Type: application/octet-stream; name=\"second.bin\""
                "|Content-Transfer-Encoding: base64"
                "|Content-Disposition: attachment; filename=\"second.bin\"||Mg==||--" +
                b + "|Content-type: text/plain|Content-transfer-encoding: 8bit||Hello|--" + b +
                "--|",
            Lines(message.substr(message.find("MIME-Version"))));
  EXPECT_NE(std::string::npos,
            Log().find("  WARNING: Attachment missing.bin not sent: no such file\r\n"));
}

// A file that exists but cannot be opened is left out on its own in either
// layout; the files after it still go.
TEST_F(AttachmentsTest, UnopenableFileIsLeftOutOnItsOwn) {
  dir.WriteFile("a.bin", "AAA");
  dir.WriteFile("b.bin", "BBB");
  dir.WriteFile("c.bin", "CCC");
  for (int32_t encode : {0, 1}) {
    SCOPED_TRACE("Encode=" + std::to_string(encode));
    user.Encode = encode;
    dir.WriteFile("KESTRO.LOG", "");
    FaultyFileApi disk;
    disk.FailOpen("b.bin", EACCES);
    std::string message;
    {
      platform::ScopedFileApi use(disk);
      message = Gate(
          OutboundHeader("John Doe", "friend@example.net", "a.bin b.bin c.bin", kLocalAttached),
          "Hello\r");
    }
    const std::string mark = encode == 0 ? "filename=\"" : "begin 644 ";
    EXPECT_NE(std::string::npos, message.find(mark + "a.bin"));
    EXPECT_EQ(std::string::npos, message.find(mark + "b.bin"));
    EXPECT_NE(std::string::npos, message.find(mark + "c.bin"));
    EXPECT_NE(std::string::npos, message.find("Hello\r\n"));
    EXPECT_NE(std::string::npos,
              Log().find("  WARNING: Attachment b.bin not sent: cannot be opened: "
                         "Permission denied\r\n"))
        << Log();
    EXPECT_FALSE(dir.Exists("netmail/1.msg")) << "the netmail went";
  }
}

TEST_F(AttachmentsTest, NoExistingFileMeansAPlainMessage) {
  user.Table = &AddTable("Cyr", "koi8-r");
  dir.MakeDir("adir");
  // Devices are no files to attach: /dev/zero would be read without end.
  EXPECT_EQ(std::string(kHeader) + "Subject: nothing adir /dev/zero\r\n\r\nHello\r\n",
            Gate(OutboundHeader("John Doe", "friend@example.net", "nothing adir /dev/zero",
                                kLocalAttached),
                 "Hello\r"));
  EXPECT_NE(std::string::npos,
            Log().find("  WARNING: Attachment nothing not sent: no such file\r\n"));
  EXPECT_NE(std::string::npos,
            Log().find("  WARNING: Attachment adir not sent: not a regular file\r\n"));
  EXPECT_NE(std::string::npos,
            Log().find("  WARNING: Attachment /dev/zero not sent: not a regular file\r\n"));
}

TEST_F(AttachmentsTest, FileNamesCannotBreakTheMimeHeaders) {
  const std::string name = "we\"ird\rname";
  dir.WriteFile(name, "x");
  const std::string message =
      Gate(OutboundHeader("John Doe", "friend@example.net", name, kLocalAttached), "");
  EXPECT_NE(std::string::npos,
            message.find("Content-Type: application/octet-stream; name=\"we\\\"ird name\"\r\n"));
  EXPECT_NE(std::string::npos,
            message.find("Content-Disposition: attachment; filename=\"we\\\"ird name\"\r\n"));
}

TEST_F(AttachmentsTest, UuencodeLayoutSkipsMissingFiles) {
  user.Encode = 1;
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 7);
  dir.WriteFile("dir/hundred.bin", data);
  const std::string message = Gate(
      OutboundHeader("John Doe", "friend@example.net", "missing dir/hundred.bin", kLocalAttached),
      "Hello\r");
  TMimeCoder coder;
  coder.Init(1);
  auto line = [&](size_t from, size_t length) {
    return std::string(1, coder.Alphabet[length]) +
           coder.EncodeBlock(reinterpret_cast<const unsigned char*>(data.data()) + from,
                             static_cast<int>(length));
  };
  EXPECT_EQ('M', line(0, 45)[0]);
  EXPECT_EQ('*', line(90, 10)[0]);
  EXPECT_EQ(std::string(kHeader) + "Subject: missing dir/hundred.bin\r\n\r\n" +
                "==== Cut ==== UUEncoded file ==== hundred.bin ====\r\n\r\n"
                "begin 644 hundred.bin\r\n" +
                line(0, 45) + "\r\n" + line(45, 45) + "\r\n" + line(90, 10) + "\r\n" +
                "`\r\nend\r\n\r\n"
                "=========== Original message text ===============\r\n\r\nHello\r\n",
            message);
  EXPECT_NE(std::string::npos,
            Log().find("  WARNING: Attachment missing not sent: no such file\r\n"));
}

// Which files a netmail may attach. A path is honoured only in netmail written
// on this node (Local); netmail from the network takes a file of the inbound
// directory by its base name; the gateway's own files never go, whichever name
// leads to them.
TEST_F(AttachmentsTest, OnlyFilesTheNetmailMayReachAreAttached) {
  dir.WriteFile("KESTRO.INI", "[User 1]\r\nPOP Password=secret\r\n");
  dir.WriteFile("kestro.ini", "[User 1]\r\nPOP Password=lower\r\n");
  dir.WriteFile("Kestro.Log", "fallback log");
  dir.WriteFile("files/data.bin", "DATA");
  dir.WriteFile("files/Kestro.Bak", "old configuration");
  dir.WriteFile("inbound/data.bin", "INBOUND");
  dir.WriteFile("inbound/Report.TXT", "REPORT");
  dir.WriteFile("help.txt", "help");
  dir.WriteFile("rrq.txt", "receipt");
  dir.WriteFile("tables/koi.tbl", "");
  dir.WriteFile("gate.log", "");
  ASSERT_EQ(0, ::symlink("../KESTRO.INI", (dir.Path() + "/inbound/innocent.txt").c_str()));
  ASSERT_EQ(0, ::symlink("../files/data.bin", (dir.Path() + "/inbound/outside.bin").c_str()));
  ASSERT_EQ(0, ::symlink("KESTRO.INI", (dir.Path() + "/config.txt").c_str()));
  LogFileName = "gate.log";
  HelpFile = "help.txt";
  ReceiptFile = "./rrq.txt";
  AddTable("Cyr", "koi8-r").Path = "tables/koi.tbl";

  struct Case {
    std::string name;
    bool local;
    std::string inbound;
    std::string subject;
    std::string sent;  // the attached bytes, "" when the file is refused
    std::string reason;
  };
  const std::string own = "it is a file of the gateway";
  const std::string notInbound = "no file of that name in the inbound directory";
  const std::vector<Case> cases = {
      {"local, absolute path", true, "", dir.Path() + "/files/data.bin", "DATA", ""},
      {"local, relative path", true, "inbound", "files/data.bin", "DATA", ""},
      {"network, no inbound directory", false, "", "files/data.bin", "",
       "no inbound directory is set"},
      {"network, the inbound file by its base name", false, "inbound", "/home/x/data.bin",
       "INBOUND", ""},
      {"network, DOS path", false, "inbound/", "C:\\FILES\\data.bin", "INBOUND", ""},
      {"network, name in other case", false, "inbound", "REPORT.txt", "REPORT", ""},
      {"network, absolute path", false, "inbound", "/etc/hostname", "", notInbound},
      {"network, ../ out of inbound", false, "inbound", "../KESTRO.INI", "", notInbound},
      {"network, link to the configuration", false, "inbound", "innocent.txt", "", own},
      {"network, link out of inbound", false, "inbound", "outside.bin", "",
       "netmail from the network may only attach files of the inbound directory"},
      {"network, inbound is the node directory", false, ".", "KESTRO.INI", "", own},
      {"network, inbound missing", false, "nowhere", "data.bin", "",
       "the inbound directory nowhere cannot be used: No such file or directory"},
      {"local, the configuration", true, "", "KESTRO.INI", "", own},
      {"local, ../ back to the configuration", true, "", "files/../KESTRO.INI", "", own},
      {"local, absolute ../", true, "", dir.Path() + "/inbound/../KESTRO.INI", "", own},
      {"local, lower case", true, "", "kestro.ini", "", own},
      {"local, link to the configuration", true, "", "config.txt", "", own},
      {"local, KESTRO.* elsewhere", true, "", "files/Kestro.Bak", "", own},
      {"local, the log", true, "", "./gate.log", "", own},
      {"local, the fallback log", true, "", "Kestro.Log", "", own},
      {"local, a table", true, "", "tables/../tables/koi.tbl", "", own},
      {"local, the help text", true, "", "help.txt", "", own},
      {"local, the receipt text", true, "", "rrq.txt", "", own},
      {"local, missing", true, "", "files/none.bin", "", "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.subject.size(), 71u);
    InboundPath = c.inbound;
    dir.WriteFile("gate.log", "");
    const std::string message = Gate(OutboundHeader("John Doe", "friend@example.net", c.subject,
                                                    c.local ? kLocalAttached : kAttrFileAttached),
                                     "Hello\r");
    ASSERT_FALSE(message.empty()) << "the netmail goes, with or without its file";
    const std::string log = dir.ReadFile("gate.log");
    if (c.sent.empty()) {
      EXPECT_EQ(std::string::npos, message.find("MIME-Version")) << message;
      EXPECT_EQ(std::string::npos, message.find("Content-Disposition"));
      EXPECT_NE(std::string::npos,
                log.find("  WARNING: Attachment " + c.subject + " not sent: " + c.reason + "\r\n"))
          << log;
    } else {
      EXPECT_NE(std::string::npos, message.find(Base64Lines(c.sent))) << message;
      EXPECT_EQ(std::string::npos, log.find("WARNING")) << log;
    }
  }
}

// A message cut short by a failing attachment read or a full disk while the
// attachment is written must never go out: the netmail stays as it was.
TEST_F(AttachmentsTest, AttachmentFaultsKeepTheNetmail) {
  const WorkFilesOnDisk onDisk;  // where the faults are
  struct Case {
    const char* name;
    int32_t encode;
    FaultyFileApi::Operation operation;
    const char* file;
    int32_t error;
    int after;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"read error, MIME", 0, FaultyFileApi::kRead, "big.bin", EIO, 1,
       "  ERROR: cannot read big.bin: Input/output error\r\n"},
      {"read error, uuencode", 1, FaultyFileApi::kRead, "big.bin", EIO, 1,
       "  ERROR: cannot read big.bin: Input/output error\r\n"},
      {"full disk", 0, FaultyFileApi::kWrite, "KESTRO.MSG", ENOSPC, 2,
       "  ERROR: cannot write KESTRO.MSG: No space left on device\r\n"},
  };
  dir.WriteFile("big.bin", std::string(200000, 'q'));
  const std::string bytes = NetmailBytes(
      OutboundHeader("John Doe", "friend@example.net", "big.bin", kLocalAttached), "Hi\r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user.Encode = c.encode;
    dir.WriteFile("netmail/1.msg", bytes);
    FaultyFileApi disk;
    disk.Fail(c.operation, c.file, c.error, c.after);
    {
      platform::ScopedFileApi use(disk);
      ScanNetmail();
    }
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(bytes, dir.ReadFile("netmail/1.msg"));
    EXPECT_NE(std::string::npos, Log().find(c.logged));
  }
}

}  // namespace
