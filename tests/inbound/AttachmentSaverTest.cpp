// The attachments of one message: their names, the bound on the files one
// message makes, and the commit or rollback of the message's files together.
#include "inbound/AttachmentSaver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "mime/HeaderWords.h"
#include "mime/MimeWalker.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "support/FaultyFileApi.h"
#include "support/JoinedPath.h"
#include "support/NodeDir.h"
#include "util/TextFunctions.h"

namespace fs = std::filesystem;

namespace {

// Drives AttachmentSaver with hand-made MIME parts and then looks at the directory, the log and
// the returned records. Each part goes through Begin, Write and End; after the last one Commit
// makes the files durable and logs them, and TakeFiles hands them to the caller. A saver that
// never commits removes its files when it is destroyed. Faults come from a FaultyFileApi put in
// place before the saver is made. A part built with an empty name gets no disposition, so the
// saver has to name it.
mime::Entity Part(const std::string& fileName, const std::string& type = "application",
                  const std::string& subtype = "octet-stream") {
  mime::Entity e;
  e.Type = type;
  e.Subtype = subtype;
  e.TypeField = type + "/" + subtype;
  if (!fileName.empty()) {
    e.Disposition = "attachment";
    e.DispositionField = "attachment; filename=\"" + fileName + "\"";
  }
  return e;
}

// Sends one part through the calls in the order the saver needs. Five bytes go as two and three,
// one byte as none and one, and an empty body as two empty writes, so zero-length writes are
// covered as well.
SavedAttachment Save(AttachmentSaver& saver, const mime::Entity& part, const std::string& bytes) {
  saver.Begin(part);
  // In two pieces, as the walker hands a body over.
  saver.Write(std::string_view(bytes).substr(0, bytes.size() / 2));
  saver.Write(std::string_view(bytes).substr(bytes.size() / 2));
  return saver.End();
}

size_t FileCount(const std::string& directory) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(directory)) count += entry.is_regular_file();
  return count;
}

/// The parts of a file of remaining parts as the MIME reader sees them: one
/// line per part, its file name, its size, its first bytes in hex and its type.
std::vector<std::string> PartsOf(const std::string& file) {
  class Parts : public mime::MimeHandler {
   public:
    void OnEntityStart(const std::vector<mime::Entity>& stack) override {
      const mime::Entity& e = stack.back();
      // Containers are skipped, and depth 0 is the message itself; only leaves below it are parts.
      // OnEntityEnd repeats the test, so that a container's end does not report the last leaf a
      // second time.
      if (e.Kind != mime::EntityKind::Leaf || e.Depth == 0) return;
      name_ = mime::ParseHeaderParameters(e.DispositionField).GetText("filename");
      type_ = e.Type + "/" + e.Subtype;
      bytes_.clear();
    }
    void OnData(const std::vector<mime::Entity>& /*stack*/, std::string_view bytes) override {
      bytes_.append(bytes);
    }
    void OnEntityEnd(const std::vector<mime::Entity>& stack) override {
      if (stack.back().Kind != mime::EntityKind::Leaf || stack.back().Depth == 0) return;
      // At most four bytes are shown. An empty part gives an empty field here, which leaves two
      // spaces in a row between its size and its type.
      std::string hex;
      for (size_t i = 0; i < 4 && i < bytes_.size(); ++i)
        hex += Lower(HexByte(static_cast<uint8_t>(bytes_[i])));
      lines.push_back(name_ + " " + std::to_string(bytes_.size()) + " " + hex + " " + type_);
    }
    std::vector<std::string> lines;

   private:
    static std::string Lower(std::string text) {
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      return text;
    }
    std::string name_, type_, bytes_;
  };
  Parts parts;
  mime::MimeWalker walker(parts);
  const std::string text = ReadWholeFile(file);
  size_t start = 0;
  // The walker gets one line at a time without its CRLF. A last line that lacks one runs to the
  // end of the text, and start then lands past the size, which ends the loop.
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    walker.Feed(std::string_view(text).substr(start, end - start), true);
    start = end + 2;
  }
  walker.Finish(true);
  EXPECT_EQ(0, walker.Defects());
  return parts.lines;
}

/// A path in the Files directory of these tests, as the saver writes it.
std::string InFiles(const std::string& name) {
  return JoinedPath("files", name);
}

// The savers are given the relative name files, while the tests look under dir.Path(), so the
// tests rely on NodeDir making its directory the current one. useConsole refers to console and is
// declared after it, so it is destroyed first.
class AttachmentSaverTest : public testing::Test {
 protected:
  AttachmentSaverTest() : useConsole(console) { dir.MakeDir("files"); }

  std::string Log() const { return dir.ReadFile("KESTRO.LOG"); }

  NodeDir dir;
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole;
};

TEST(DefuseFidoFileName, NamesFidoNetProgramsActOnLoseTheirMeaning) {
  struct Case {
    std::string name;
    std::string want;
  };
  // As the cases show, a telling extension loses its last dot, so old.mail.msg becomes
  // old.mail_msg, while a name that begins with KESTRO and a dot loses that first dot whatever
  // follows. A bundle extension is two letters of a weekday and one more letter or digit, so a.su
  // is too short and a.su_ ends in neither. mailbox.idx counts only as the whole name.
  const std::vector<Case> cases = {
      {"77.msg", "77_msg"},
      {"77.MSG", "77_MSG"},
      {"0001abcd.pkt", "0001abcd_pkt"},
      {"file.tic", "file_tic"},
      {"node.req", "node_req"},
      {"00c8001e.flo", "00c8001e_flo"},
      {"x.CLO", "x_CLO"},
      {"x.dlo", "x_dlo"},
      {"x.hlo", "x_hlo"},
      {"x.ilo", "x_ilo"},
      {"x.out", "x_out"},
      {"x.cut", "x_cut"},
      {"x.dut", "x_dut"},
      {"x.hut", "x_hut"},
      {"x.iut", "x_iut"},
      {"0badf00d.su0", "0badf00d_su0"},
      {"0badf00d.sa9", "0badf00d_sa9"},
      {"0badf00d.MOz", "0badf00d_MOz"},
      {"b.tu5", "b_tu5"},
      {"b.we1", "b_we1"},
      {"b.thA", "b_thA"},
      {"b.fr0", "b_fr0"},
      {"clip.mov", "clip_mov"},  // a bundle's name all the same
      {"KESTRO.INI", "KESTRO_INI"},
      {"kestro.log", "kestro_log"},
      {"KESTRO1.NM$", "KESTRO1_NM$"},
      {"KESTRO.tar.gz", "KESTRO_tar.gz"},
      {"KESTRO.PKT", "KESTRO_PKT"},
      {"mailbox.idx", "mailbox_idx"},
      {"MailBox.IDX", "MailBox_IDX"},
      {"old.mail.msg", "old.mail_msg"},
      // Left alone.
      {"report.pdf", "report.pdf"},
      {"image001.png", "image001.png"},
      {"msg", "msg"},
      {"a.msgx", "a.msgx"},
      {"a.su", "a.su"},
      {"a.su_", "a.su_"},
      {"kestrone.txt", "kestrone.txt"},
      {"KESTRO", "KESTRO"},
      {"my.mailbox.idx", "my.mailbox.idx"},
      {"notes.txt", "notes.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, DefuseFidoFileName(c.name));
  }
}

TEST_F(AttachmentSaverTest, PartsAreSavedUnderTheirNamesAndLoggedOnceSafe) {
  dir.WriteFile("files/a.bin", "keep me");
  std::vector<std::string> files;
  {
    AttachmentSaver saver("files");
    // The file already there holds the plain name, so numbering starts at -1. The path in the
    // second name is dropped, and what is left clashes twice and gets -2.
    EXPECT_EQ(InFiles("a-1.bin"), Save(saver, Part("a.bin"), "first").SavedAs);
    EXPECT_EQ(InFiles("a-2.bin"), Save(saver, Part("../../a.bin"), "second").SavedAs);
    SavedAttachment msg = Save(saver, Part("77.msg"), "crafted");
    EXPECT_EQ("77.msg", msg.Name);
    EXPECT_EQ(InFiles("77_msg"), msg.SavedAs);
    SavedAttachment unnamed = Save(saver, Part("", "image", "png"), "png!");
    // The number is the part's place in the message, not a count of unnamed parts, and the
    // extension follows the subtype png.
    EXPECT_EQ("part4.png", unnamed.Name);
    EXPECT_EQ(4, unnamed.Size);
    EXPECT_FALSE(unnamed.Together);
    EXPECT_EQ("", Log()) << "nothing is told before the files are safe";
    ASSERT_TRUE(saver.Commit("box/1.eml"));
    files = saver.TakeFiles();
  }
  EXPECT_EQ((std::vector<std::string>{InFiles("a-1.bin"), InFiles("a-2.bin"), InFiles("77_msg"),
                                      InFiles("part4.png")}),
            files);
  // Handed on, the files stay when the saver goes.
  EXPECT_EQ("keep me", dir.ReadFile("files/a.bin"));
  EXPECT_EQ("first", dir.ReadFile("files/a-1.bin"));
  EXPECT_EQ("second", dir.ReadFile("files/a-2.bin"));
  EXPECT_EQ("crafted", dir.ReadFile("files/77_msg"));
  EXPECT_FALSE(dir.Exists("files/77.msg"));
  EXPECT_NE(std::string::npos,
            Log().find("Attachment a.bin saved as " + InFiles("a-1.bin") + "\r\n"));
  EXPECT_NE(std::string::npos,
            Log().find("Attachment 77.msg saved as " + InFiles("77_msg") + "\r\n"));
}

TEST_F(AttachmentSaverTest, WithoutADirectoryPartsAreOnlyNamedAndCounted) {
  AttachmentSaver saver("");
  // An empty directory name turns saving off: the part is still named and its two and three bytes
  // are added up, but SavedAs stays empty and Commit has nothing to fail on.
  SavedAttachment a = Save(saver, Part("x.bin"), "12345");
  EXPECT_EQ("x.bin", a.Name);
  EXPECT_EQ(5, a.Size);
  EXPECT_EQ("", a.SavedAs);
  EXPECT_TRUE(saver.Commit("box/1.eml"));
  EXPECT_TRUE(saver.TakeFiles().empty());
  EXPECT_EQ(0u, FileCount(dir.Path() + "/files"));
}

// A message that is not converted leaves nothing behind: neither the files of
// a saver that never committed nor those of one whose commit failed.
TEST_F(AttachmentSaverTest, FilesOfAMessageNotConvertedAreRemoved) {
  {
    AttachmentSaver saver("files");
    Save(saver, Part("a.bin"), "a");
    Save(saver, Part("b.bin"), "b");
    EXPECT_EQ(2u, FileCount(dir.Path() + "/files"));
  }
  EXPECT_EQ(0u, FileCount(dir.Path() + "/files"));
  EXPECT_EQ("", Log());

  struct Case {
    FaultyFileApi::Operation op;
    std::string file;
    int after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {FaultyFileApi::kOpen, InFiles("c.bin"), 0,
       "ERROR: Could not save attachment c.bin as " + InFiles("c.bin") +
           " (No space left on device); "
           "message box/1.eml kept\r\n"},
      // The disk fills in the middle of the big part.
      {FaultyFileApi::kWrite, InFiles("c.bin"), 1,
       "ERROR: Could not save attachment c.bin as " + InFiles("c.bin") +
           " (No space left on device); "
           "message box/1.eml kept\r\n"},
      {FaultyFileApi::kSync, InFiles("b.bin"), 0,
       "ERROR: Could not save attachment file " + InFiles("b.bin") +
           " (No space left on device); "
           "message box/1.eml kept\r\n"},
      {FaultyFileApi::kSyncFileSystem, "files", 0,
       "ERROR: Could not write the attachments in files (No space left on device); "
       "message box/1.eml kept\r\n"},
      {FaultyFileApi::kSyncDirectory, "files", 0,
       "ERROR: Could not write the directory files (No space left on device); "
       "message box/1.eml kept\r\n"},
  };
  // At 786432 bytes the part takes more than one write, so the fault that lets one write through
  // strikes inside it.
  const std::string big(3 * 256 * 1024, 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    dir.WriteFile("KESTRO.LOG", "");
    FaultyFileApi disk;
    disk.Fail(c.op, c.file, ENOSPC, c.after);
    // Declared before the saver, so the saver is destroyed while the faulty file calls are still
    // in place.
    platform::ScopedFileApi use(disk);
    AttachmentSaver saver("files");
    Save(saver, Part("a.bin"), "a");
    Save(saver, Part("b.bin"), "b");
    Save(saver, Part("c.bin"), big);
    Save(saver, Part("d.bin"), "d");
    EXPECT_FALSE(saver.Commit("box/1.eml"));
    EXPECT_TRUE(saver.Failed());
    // The saver is still alive here, so the files are gone by the time Commit returns false,
    // without waiting for the destructor.
    EXPECT_EQ(0u, FileCount(dir.Path() + "/files"));
    EXPECT_TRUE(saver.TakeFiles().empty());
    // The first 23 characters are the time stamp. The min keeps substr from throwing on a log
    // shorter than that, which then shows as a plain mismatch.
    EXPECT_EQ(c.want, Log().substr(std::min<size_t>(Log().size(), 23)));
  }
}

// A name the file system refuses never keeps a message back for good.
TEST_F(AttachmentSaverTest, ANameTheFileSystemRefusesFallsBackToThePartNumber) {
  for (int32_t error : {EINVAL, ENAMETOOLONG, EILSEQ}) {
    SCOPED_TRACE(error);
    FaultyFileApi disk;
    // The name is matched against a part of the path, so fine.bin opens as usual and refused.png
    // fails.
    disk.Fail(FaultyFileApi::kOpen, "refused", error);
    platform::ScopedFileApi use(disk);
    AttachmentSaver saver("files");
    Save(saver, Part("fine.bin"), "1");
    SavedAttachment refused = Save(saver, Part("refused.png", "image", "png"), "2");
    EXPECT_EQ("refused.png", refused.Name);
    // The fallback uses the part's number, 2, and keeps png as the extension, while Name still has
    // what the message said.
    EXPECT_EQ(InFiles("part2.png"), refused.SavedAs);
    ASSERT_TRUE(saver.Commit("box/1.eml"));
    EXPECT_EQ("2", dir.ReadFile("files/part2.png"));
    // Clears the directory for the next error code; a part2.png left behind would push the next
    // one to another name.
    for (const std::string& file : saver.TakeFiles()) RemoveFile(file);
  }
}

TEST_F(AttachmentSaverTest, AMissingDirectoryIsOneClearError) {
  AttachmentSaver saver("nowhere");
  Save(saver, Part("a.bin"), "a");
  Save(saver, Part("b.bin"), "b");
  EXPECT_FALSE(saver.Commit("box/1.eml"));
  // Both parts fail for want of the directory, yet the log holds one line, for the first of them.
  EXPECT_EQ("ERROR: Could not save attachment a.bin as " + JoinedPath("nowhere", "a.bin") +
                " (No such file or directory); "
                "message box/1.eml kept\r\n",
            Log().substr(23));
}

// The files of one message are made durable with one flush of the disk and
// one of the directory, however many there are: no file is synced on its own.
TEST_F(AttachmentSaverTest, OneFlushForTheWholeMessage) {
  class CountingFiles : public FaultyFileApi {
   public:
    bool Sync(int handle, int32_t& error) override {
      ++syncs;
      return FaultyFileApi::Sync(handle, error);
    }
    bool WaitForWriteback(int handle, int32_t& error) override {
      ++waits;
      return FaultyFileApi::WaitForWriteback(handle, error);
    }
    bool SyncFileSystem(const std::string& path, int32_t& error) override {
      ++fileSystemSyncs;
      return FaultyFileApi::SyncFileSystem(path, error);
    }
    bool SyncDirectory(const std::string& directory, int32_t& error) override {
      ++directorySyncs;
      return FaultyFileApi::SyncDirectory(directory, error);
    }
    int syncs = 0, waits = 0, fileSystemSyncs = 0, directorySyncs = 0;
  };
  CountingFiles disk;
  platform::ScopedFileApi use(disk);
  AttachmentSaver saver("files");
  for (int i = 0; i < 40; ++i) Save(saver, Part("p.bin"), std::string(1000, 'p'));
  ASSERT_TRUE(saver.Commit("box/1.eml"));
  EXPECT_EQ(0, disk.syncs);
  // Each file is waited for once, but that wait is no sync of its own; the single file system sync
  // covers them together.
  EXPECT_EQ(40, disk.waits);
  EXPECT_EQ(1, disk.fileSystemSyncs);
  EXPECT_EQ(1, disk.directorySyncs);
  EXPECT_EQ(40u, FileCount(dir.Path() + "/files"));

  // One file alone is flushed by itself: the same one flush.
  CountingFiles single;
  platform::ScopedFileApi useSingle(single);
  AttachmentSaver one("files");
  Save(one, Part("one.bin"), "1");
  ASSERT_TRUE(one.Commit("box/2.eml"));
  EXPECT_EQ(1, single.syncs);
  EXPECT_EQ(0, single.fileSystemSyncs);
  EXPECT_EQ(1, single.directorySyncs);
}

// A message of thousands of parts makes kMaxFiles files, the last of them
// holding every part beyond the others as a MIME message: nothing is lost.
TEST_F(AttachmentSaverTest, PartsBeyondTheBoundGoTogetherIntoOneFile) {
  // With a bound of 256 files, 255 parts get a file of their own and the other 2745 share the last
  // one.
  constexpr size_t kParts = 3000;
  std::vector<SavedAttachment> saved;
  {
    AttachmentSaver saver("files");
    for (size_t i = 0; i < kParts; ++i) {
      // Empty parts, tiny ones and one of several base64 lines; names of every kind.
      std::string bytes = i % 3 == 0 ? "" : std::string(i % 200, static_cast<char>(i));
      // The last two names need care in a MIME header: one is not ASCII, the other holds a space
      // and a semicolon, which would end an unquoted parameter.
      const std::string name = i == 2999 ? "\xD0\xB4\xD0\xB0.txt" : i == 2998 ? "a b;c.bin" : "";
      saved.push_back(Save(saver, Part(name), bytes));
    }
    ASSERT_TRUE(saver.Commit("box/1.eml"));
    EXPECT_EQ(AttachmentSaver::kMaxFiles, saver.TakeFiles().size());
  }
  EXPECT_EQ(AttachmentSaver::kMaxFiles, FileCount(dir.Path() + "/files"));
  for (size_t i = 0; i < kParts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i >= AttachmentSaver::kMaxFiles - 1, saved[i].Together);
  }
  // Part numbers start at 1 and indexes at 0, so saved[254] is part 255, the last with a file of
  // its own.
  EXPECT_EQ(InFiles("part255.bin"), saved[254].SavedAs);
  EXPECT_EQ(InFiles("more-parts.eml"), saved[255].SavedAs);
  EXPECT_EQ(InFiles("more-parts.eml"), saved[2999].SavedAs);
  EXPECT_NE(std::string::npos, Log().find("2745 more attachments saved together in " +
                                          InFiles("more-parts.eml") + "\r\n"));

  const std::vector<std::string> parts = PartsOf(InFiles("more-parts.eml"));
  ASSERT_EQ(kParts - 255, parts.size());
  EXPECT_EQ("part256.bin 0  application/octet-stream", parts[0]);
  EXPECT_EQ("part257.bin 56 00000000 application/octet-stream", parts[1]);
  EXPECT_EQ("a b;c.bin 198 b6b6b6b6 application/octet-stream", parts[parts.size() - 2]);
  EXPECT_EQ("\xD0\xB4\xD0\xB0.txt 199 b7b7b7b7 application/octet-stream", parts.back());
}

// However many files of a name the directory holds, the next one gets a
// number: Outlook's image001.png reaches a thousand in normal use.
TEST_F(AttachmentSaverTest, NameClashesNeverRunOut) {
  dir.WriteFile("files/image001.png", "0");
  for (int i = 1; i < 1200; ++i) dir.WriteFile("files/image001-" + std::to_string(i) + ".png", "0");
  dir.WriteFile("files/image001-1200.png", "0");
  dir.WriteFile("files/more-parts.eml", "0");
  std::vector<std::string> files;
  {
    AttachmentSaver saver("files");
    for (int i = 0; i < 300; ++i)
      Save(saver, Part("image001.png", "image", "png"), std::to_string(i));
    ASSERT_TRUE(saver.Commit("box/1.eml"));
    files = saver.TakeFiles();
  }
  ASSERT_EQ(AttachmentSaver::kMaxFiles, files.size());
  EXPECT_EQ(InFiles("image001-1201.png"), files[0]);
  // 255 own files starting at 1201 end at 1455; the other 45 parts go into the shared file, which
  // is numbered too because its name was taken.
  EXPECT_EQ(InFiles("image001-1455.png"), files[254]);
  EXPECT_EQ(InFiles("more-parts-1.eml"), files[255]);
  for (int i = 0; i < 255; ++i)
    EXPECT_EQ(std::to_string(i),
              dir.ReadFile("files/image001-" + std::to_string(1201 + i) + ".png"));
  EXPECT_EQ("0", dir.ReadFile("files/image001.png"));
  EXPECT_EQ(1201u + 1 + AttachmentSaver::kMaxFiles, FileCount(dir.Path() + "/files"));
  const std::vector<std::string> parts = PartsOf(InFiles("more-parts-1.eml"));
  ASSERT_EQ(45u, parts.size());
  // The first shared part is index 255, whose body is the text 255: the bytes 32 35 35.
  EXPECT_EQ("image001.png 3 323535 image/png", parts[0]);
}

}  // namespace
