// Runs whose attachments cannot be saved ([General] MIME=Yes): the Files
// directory on a tiny private tmpfs that fills up in the middle of an
// attachment. The message must stay where it came from, in the mailbox or on
// the POP3 server, with no file left of it and an ERROR line, and the next run
// with room must deliver it whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DovecotServer.h"
#include "support/InboundNetmail.h"
#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace {

// Addresses of this file: Dovecot 127.0.31.1-2.

/// Runs kestro with `arguments` in the node directory while `files` is a
/// 64 KiB tmpfs with 12 KiB free; afterwards lists what the tmpfs holds
/// besides the filler, before it goes with the namespace.
RunResult RunWithFullFiles(const NodeDir& dir, const std::string& arguments) {
  const std::string script =
      "set -e; mount -t tmpfs -o size=64k tmpfs files; dd if=/dev/zero of=files/filler bs=1k "
      "count=48 2>/dev/null; set +e; " +
      std::string(KESTRO_BINARY) + " " + arguments +
      "; code=$?; echo left in files: $(ls files | grep -v filler); exit $code";
  return RunShell(dir.Path(), "unshare -m sh -c '" + script + "' 2>&1");
}

std::string Base64Lines(size_t bytes) {
  std::string text;
  for (size_t done = 0; done < bytes; done += 57) text += std::string(76, 'Q') + "\n";
  return text;
}

// A small attachment that fits, then one of 40 KB that does not.
std::string MessageWithAttachments() {
  return "From: Jane Doe <jane@example.net>\nSubject: Pictures\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=XX\n\n"
         "--XX\nContent-Type: text/plain\n\nSee the pictures.\n"
         "--XX\nContent-Type: text/plain; name=\"small.txt\"\n"
         "Content-Disposition: attachment\n\nsmall\n"
         "--XX\nContent-Type: image/png; name=\"big.png\"\nContent-Transfer-Encoding: base64\n\n" +
         Base64Lines(40 * 1024) + "--XX--\n";
}

std::string Ini(const std::string& user) {
  return "[General]\r\nAddress=2:5020/1\r\nNetmailPath=netmail\r\nSMTP=127.0.0.1\r\nMIME=Yes\r\n"
         "Users=1\r\n[User 1]\r\nName=John Smith\r\nAddress=100\r\neMail=john@example.org\r\n"
         "Files=files\r\n" +
         user + "[XLT]\r\nCount=0\r\n";
}

const char* const kSaveError =
    "ERROR: Could not save attachment big.png as files/big.png (No space left on device); "
    "message ";

class AttachmentSaveRunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!CanMountPrivately()) GTEST_SKIP() << "no private mounts here (unshare/mount refused)";
    dir.MakeDir("netmail");
    dir.MakeDir("files");
  }

  /// The next run, with room in files: the message arrives whole.
  void ExpectDeliveredWhole(const std::vector<std::string>& arguments) {
    RunResult again = RunKestro(dir.Path(), arguments);
    EXPECT_EQ(0, again.ExitCode);
    EXPECT_EQ(std::string::npos, again.Output.find("ERROR")) << again.Output;
    EXPECT_EQ("small", dir.ReadFile("files/small.txt"));
    EXPECT_EQ(40 * 1024 + 57 - (40 * 1024) % 57, dir.ReadFile("files/big.png").size());
    const std::vector<std::string> names = NetmailNames("netmail");
    ASSERT_FALSE(names.empty());
    const std::string text = ReadNetmail("netmail/" + names.back()).Text;
    EXPECT_NE(std::string::npos, text.find("small.txt, 5 bytes, saved as files/small.txt\r\n"))
        << text;
  }

  NodeDir dir;
};

TEST_F(AttachmentSaveRunTest, AMailboxMessageStaysForTheNextRun) {
  dir.WriteFile("KESTRO.INI", Ini("Home=home\r\n"));
  const std::string message = MessageWithAttachments();
  dir.WriteFile("home/1.eml", message);
  dir.WriteFile("home/2.eml", "From: bob@example.com\nSubject: Plain\n\nhi\n");
  dir.WriteFile("home/mailbox.idx", MailboxIndex({"home/1.eml", "home/2.eml"}));

  RunResult run = RunWithFullFiles(dir, "");
  EXPECT_NE(std::string::npos, run.Output.find(std::string(kSaveError) + "home/1.eml kept"))
      << run.Output;
  EXPECT_NE(std::string::npos, run.Output.find("left in files:\n")) << run.Output;
  // The message is still in the mailbox, and kept for the next run in the
  // list of pending messages beside the emptied index; the other one went.
  EXPECT_EQ(message, dir.ReadFile("home/1.eml"));
  EXPECT_NE(std::string::npos, dir.ReadFile("home/KESTRO.PND").find("home/1.eml"));
  EXPECT_EQ(12u, dir.ReadFile("home/mailbox.idx").size());
  EXPECT_FALSE(dir.Exists("home/2.eml"));
  EXPECT_EQ(1u, NetmailNames("netmail").size());

  ExpectDeliveredWhole({});
  EXPECT_FALSE(dir.Exists("home/1.eml"));
  EXPECT_FALSE(dir.Exists("home/KESTRO.PND"));
  EXPECT_EQ(2u, NetmailNames("netmail").size());
}

// In keep mode and in delete mode alike, the message stays on the server.
TEST_F(AttachmentSaveRunTest, APopMessageStaysOnTheServer) {
  struct Case {
    std::string mode;
    int octet;
    int leftAfterDelivery;
  };
  for (const Case& c : std::vector<Case>{{"POP Lastread=0", 1, 1}, {"POP Lastread=-1", 2, 0}}) {
    SCOPED_TRACE(c.mode);
    DovecotOptions options;
    options.Address = "127.0.31." + std::to_string(c.octet);
    DovecotServer server(options, {{"alice", "secret"}});
    server.Deliver("alice", MessageWithAttachments());
    NodeDir node;
    node.MakeDir("netmail");
    node.MakeDir("files");
    node.WriteFile("KESTRO.INI", Ini("POP=alice@127.0.31." + std::to_string(c.octet) +
                                     "\r\nPOP Password=secret\r\n" + c.mode + "\r\n"));
    RunResult run = RunWithFullFiles(node, "POP");
    EXPECT_NE(std::string::npos, run.Output.find(std::string(kSaveError) + "KESTRO.POP kept"))
        << run.Output;
    EXPECT_NE(std::string::npos,
              run.Output.find("ERROR: Message 1 could not be converted, it stays on the server"));
    EXPECT_NE(std::string::npos, run.Output.find("left in files:\n")) << run.Output;
    EXPECT_TRUE(NetmailNames("netmail").empty());
    EXPECT_EQ(1, server.MessageCount("alice"));

    RunResult again = RunKestro(node.Path(), {"POP"});
    EXPECT_EQ(std::string::npos, again.Output.find("ERROR")) << again.Output;
    EXPECT_EQ(1u, NetmailNames("netmail").size());
    EXPECT_EQ("small", node.ReadFile("files/small.txt"));
    EXPECT_EQ(c.leftAfterDelivery, server.MessageCount("alice"));
  }
}

// The parts beyond the bound, together in one file, are a MIME message that
// Python's email package reads without a defect: every part, its name and its
// bytes.
TEST(AttachmentSaveRun, PartsBeyondTheBoundAreOneMessageOfThoseParts) {
  NodeDir dir;
  dir.MakeDir("netmail");
  dir.MakeDir("files");
  dir.MakeDir("home");
  dir.WriteFile("KESTRO.INI", Ini("Home=home\r\n"));
  const std::string script =
      "import email.message, email.policy, sys\n"
      "m = email.message.EmailMessage()\n"
      "m['From'] = 'jane@example.net'\n"
      "m['Subject'] = 'Pasted pictures'\n"
      "m.set_content('See them.')\n"
      "for i in range(300):\n"
      "    m.add_attachment(bytes([i % 256]) * i, maintype='image', subtype='png',\n"
      "                     filename='\u0444\u043e\u0442\u043e.png' if i == 299 else "
      "'image001.png')\n"
      "open('home/1.eml', 'wb').write(m.as_bytes(policy=email.policy.SMTP))\n";
  dir.WriteFile("make.py", script);
  RunResult made = RunShell(dir.Path(), "/usr/bin/python3 make.py 2>&1");
  ASSERT_EQ(0, made.ExitCode) << made.Output;
  dir.WriteFile("home/mailbox.idx", MailboxIndex({"home/1.eml"}));
  RunResult run = RunKestro(dir.Path());
  ASSERT_EQ(0, run.ExitCode) << run.Output;
  EXPECT_NE(std::string::npos,
            run.Output.find("45 more attachments saved together in files/more-parts.eml"))
      << run.Output;
  RunResult files = RunShell(dir.Path(), "ls files | wc -l");
  EXPECT_EQ("256\n", files.Output);

  const std::string check =
      "import email, email.policy\n"
      "m = email.message_from_binary_file(open('files/more-parts.eml', 'rb'),\n"
      "                                   policy=email.policy.default)\n"
      "assert not m.defects, m.defects\n"
      "parts = list(m.iter_attachments())\n"
      "assert len(parts) == 45, len(parts)\n"
      "for n, p in enumerate(parts):\n"
      "    i = 255 + n\n"
      "    assert not p.defects, p.defects\n"
      "    assert p.get_content_type() == 'image/png', p.get_content_type()\n"
      "    want = '\u0444\u043e\u0442\u043e.png' if i == 299 else 'image001.png'\n"
      "    assert p.get_filename() == want, (i, p.get_filename())\n"
      "    assert p.get_payload(decode=True) == bytes([i % 256]) * i, i\n"
      "for i in range(255):\n"
      "    name = 'files/image001.png' if i == 0 else 'files/image001-%d.png' % i\n"
      "    assert open(name, 'rb').read() == bytes([i % 256]) * i, name\n"
      "print('all parts there')\n";
  dir.WriteFile("check.py", check);
  RunResult checked = RunShell(dir.Path(), "/usr/bin/python3 check.py 2>&1");
  EXPECT_EQ("all parts there\n", checked.Output);
}

}  // namespace
