// Attachments of incoming mail ([General] MIME=Yes) as the netmail writer
// saves them: a message leaves its source only with every attachment safe,
// under a name no FidoNet program acts on, in a bounded number of files.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/Config.h"
#include "fido/FidoAddress.h"
#include "inbound/Inbound.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "support/FaultyFileApi.h"
#include "support/InboundNetmail.h"
#include "support/JoinedPath.h"
#include "support/NodeDir.h"

namespace fs = std::filesystem;

namespace {

std::string Multipart(const std::vector<std::pair<std::string, std::string>>& attachments) {
  std::string message =
      "From: Jane Doe <jane@example.net>\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n";
  for (const auto& [name, bytes] : attachments)
    message +=
        "--XX\r\nContent-Type: application/octet-stream\r\n"
        "Content-Disposition: attachment; filename=\"" +
        name + "\"\r\n\r\n" + bytes + "\r\n";
  return message + "--XX--\r\n";
}

/// A path in the Files directory of these tests, as the gateway writes it.
std::string InFiles(const std::string& name) {
  return JoinedPath("files", name);
}

size_t FileCount(const std::string& directory) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) count += entry.is_regular_file();
  return count;
}

class MimeAttachmentsTest : public testing::Test {
 protected:
  MimeAttachmentsTest() : useConsole(console) {
    SetUpGateway(dir);
    MimeEnabled = true;
    user = JohnSmith();
    user.Files = "files";
    dir.MakeDir("files");
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string log = dir.ReadFile("KESTRO.LOG");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find("\r\n", start);
      lines.push_back(log.substr(start + 23, end - start - 23));  // after the time stamp
      start = end + 2;
    }
    return lines;
  }

  NodeDir dir;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
  TUser user;
};

// The disk full in the middle of an attachment, the Files directory missing, a
// file that cannot be synced: no netmail, the message where it was, no file
// left of it, and one ERROR line with the cause.
TEST_F(MimeAttachmentsTest, AMessageWhoseAttachmentsCannotAllBeSavedIsNotConverted) {
  struct Case {
    std::string files;
    FaultyFileApi::Operation op;
    std::string file;
    int32_t error;
    int after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"files", FaultyFileApi::kWrite, InFiles("big.bin"), ENOSPC, 1,
       "ERROR: Could not save attachment big.bin as " + InFiles("big.bin") +
           " (No space left on device); message in.eml kept"},
      {"missing", FaultyFileApi::kRead, "nothing", 0, 0,
       "ERROR: Could not save attachment small.bin as " + JoinedPath("missing", "small.bin") +
           " (No such file or directory); message in.eml kept"},
      {"files", FaultyFileApi::kSync, InFiles("big.bin"), EIO, 0,
       "ERROR: Could not save attachment file " + InFiles("big.bin") +
           " (Input/output error); message in.eml kept"},
  };
  const std::string message = Multipart(
      {{"small.bin", "small"}, {"big.bin", std::string(700 * 1024, 'b')}, {"last.bin", "last"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    dir.WriteFile("in.eml", message);
    dir.WriteFile("KESTRO.LOG", "");
    user.Files = c.files;
    {
      FaultyFileApi disk;
      disk.Fail(c.op, c.file, c.error, c.after);
      platform::ScopedFileApi use(disk);
      EXPECT_FALSE(ConvertMessage("in.eml", user));
    }
    EXPECT_EQ(message, dir.ReadFile("in.eml"));
    EXPECT_TRUE(NetmailNames("netmail").empty());
    EXPECT_EQ(0u, FileCount("files"));
    EXPECT_FALSE(user.Changed);
    EXPECT_EQ(std::vector<std::string>{c.want}, LogLines());
  }
  // With the fault gone the message is converted, its files under their own names.
  user.Files = "files";
  dir.WriteFile("KESTRO.LOG", "");
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_FALSE(dir.Exists("in.eml"));
  EXPECT_EQ("small", dir.ReadFile("files/small.bin"));
  EXPECT_EQ(700u * 1024, dir.ReadFile("files/big.bin").size());
  EXPECT_EQ("last", dir.ReadFile("files/last.bin"));
  const std::string text = ReadNetmail("netmail/2.msg").Text;
  EXPECT_NE(
      std::string::npos,
      text.find("=== Attachments ===\r\nsmall.bin, 5 bytes, saved as " + InFiles("small.bin") +
                "\r\nbig.bin, 716800 bytes, saved as " + InFiles("big.bin") +
                "\r\nlast.bin, 4 bytes, saved as " + InFiles("last.bin") + "\r\n"))
      << text;
}

// A netmail that could not be stored takes the files of its message along:
// the message is converted again later and saves them anew, under the same names.
TEST_F(MimeAttachmentsTest, ANetmailNotStoredRemovesItsAttachments) {
  const std::string message = Multipart({{"a.bin", "aaa"}, {"b.bin", "bbb"}});
  dir.WriteFile("in.eml", message);
  {
    FaultyFileApi disk;
    disk.Fail(FaultyFileApi::kSync, "KESTRO.NM$", EIO);
    platform::ScopedFileApi use(disk);
    EXPECT_FALSE(ConvertMessage("in.eml", user));
  }
  EXPECT_EQ(message, dir.ReadFile("in.eml"));
  EXPECT_EQ(0u, FileCount("files"));
  EXPECT_NE(std::string::npos,
            dir.ReadFile("KESTRO.LOG")
                .find("The 2 attachment files saved for message in.eml are removed\r\n"));
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_EQ("aaa", dir.ReadFile("files/a.bin"));
  EXPECT_EQ("bbb", dir.ReadFile("files/b.bin"));
  EXPECT_EQ(2u, FileCount("files"));
}

// A crafted netmail mailed as an attachment never lands as one.
TEST_F(MimeAttachmentsTest, AnAttachmentNamedLikeANetmailIsRenamed) {
  const std::string crafted = "crafted netmail, Local and FileAttached, subject /etc/hostname";
  dir.WriteFile("in.eml", Multipart({{"77.msg", crafted}, {"KESTRO.INI", "[General]"}}));
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_FALSE(dir.Exists("files/77.msg"));
  EXPECT_FALSE(dir.Exists("files/KESTRO.INI"));
  EXPECT_EQ(crafted, dir.ReadFile("files/77_msg"));
  EXPECT_EQ("[General]", dir.ReadFile("files/KESTRO_INI"));
  const std::string text = ReadNetmail("netmail/2.msg").Text;
  EXPECT_NE(std::string::npos,
            text.find("77.msg, 62 bytes, saved as " + InFiles("77_msg") +
                      "\r\nKESTRO.INI, 9 bytes, saved as " + InFiles("KESTRO_INI") + "\r\n"))
      << text;
}

// 0.4 MB of empty parts used to make one synced file each. Now a message
// makes at most 256 files, flushed to the disk together.
TEST_F(MimeAttachmentsTest, OneMessageMakesBoundedFilesWithOneFlush) {
  class CountingFiles : public FaultyFileApi {
   public:
    bool Sync(int handle, int32_t& error) override {
      ++syncs;
      return FaultyFileApi::Sync(handle, error);
    }
    bool SyncFileSystem(const std::string& path, int32_t& error) override {
      if (path.rfind("files", 0) == 0) ++filesFlushes;
      return FaultyFileApi::SyncFileSystem(path, error);
    }
    int syncs = 0, filesFlushes = 0;
  };
  std::string message =
      "From: a@example.com\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=X\r\n\r\n";
  for (int i = 0; i < 2000; ++i) message += "--X\r\nContent-Type: image/png\r\n\r\n\r\n";
  message += "--X--\r\n";
  dir.WriteFile("in.eml", message);
  CountingFiles disk;
  {
    platform::ScopedFileApi use(disk);
    ASSERT_TRUE(ConvertMessage("in.eml", user));
  }
  EXPECT_EQ(256u, FileCount("files"));
  EXPECT_TRUE(dir.Exists("files/part255.png"));
  EXPECT_FALSE(dir.Exists("files/part256.png"));
  EXPECT_TRUE(dir.Exists("files/more-parts.eml"));
  EXPECT_LE(disk.syncs, 1) << "at most the netmail's own";
  EXPECT_EQ(1, disk.filesFlushes);
  const std::string text = ReadNetmail("netmail/2.msg").Text;
  EXPECT_NE(std::string::npos,
            text.find("part255.png, 0 bytes, saved as " + InFiles("part255.png") +
                      "\r\npart256.png, 0 bytes, saved in " + InFiles("more-parts.eml") + "\r\n"))
      << text;
  EXPECT_NE(std::string::npos, text.find("and 1000 more\r\n"));
}

// Outlook names every pasted picture image001.png: a thousand earlier ones in
// Files still leave a name for the next.
TEST_F(MimeAttachmentsTest, AThousandEarlierFilesOfTheNameLeaveAFreeName) {
  dir.WriteFile("files/image001.png", "old");
  for (int i = 1; i <= 1000; ++i)
    dir.WriteFile("files/image001-" + std::to_string(i) + ".png", "old");
  dir.WriteFile("in.eml", Multipart({{"image001.png", "new"}, {"image001.png", "newer"}}));
  ASSERT_TRUE(ConvertMessage("in.eml", user));
  EXPECT_EQ("new", dir.ReadFile("files/image001-1001.png"));
  EXPECT_EQ("newer", dir.ReadFile("files/image001-1002.png"));
  EXPECT_FALSE(dir.Exists("in.eml"));
}

}  // namespace
