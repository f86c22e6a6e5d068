// Storing finished netmails: durable first, then numbered, then the directory
// synced, and only then are the counters raised and the message files removed.
#include <cerrno>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "config/Config.h"
#include "fido/NetmailDir.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TextFunctions.h"

const char* const kNewNetmailName = "KESTRO.NM$";

namespace {

// Numbers found taken by the listing are skipped for free; this bounds only the
// renames that another program beat us to, so that a directory we cannot
// store into ends the attempt with one clear line instead of looping.
constexpr int kMaxStoreAttempts = 1000;

NetmailBatch* current = nullptr;

// Gives the finished netmail the next free number. A number is taken when a
// file of that number exists in any letter case; the rename itself never
// replaces a file, so a message another program stored meanwhile is safe.
bool StoreNewNetmail(const std::string& directory, const std::string& tempPath,
                     const std::string& messagePath, std::unordered_set<int32_t>& taken) {
  int attempts = 0;
  for (;;) {
    if (MessageNumber == std::numeric_limits<int32_t>::max() || attempts >= kMaxStoreAttempts) {
      RemoveFile(tempPath);
      WriteLog("ERROR: No free netmail number in " + directory + "; message " + messagePath +
               " kept");
      return false;
    }
    ++MessageNumber;
    // 1.msg is the high-water mark of many tossers: one of them would overwrite
    // a netmail stored there, so the gateway never uses that number.
    if (MessageNumber == 1 || taken.count(MessageNumber) != 0) continue;
    ++attempts;
    const std::string finalPath = directory + NetmailFileName(MessageNumber);
    int32_t error = 0;
    if (platform::Files().RenameNoReplace(tempPath, finalPath, error)) {
      taken.insert(MessageNumber);
      return true;
    }
    if (error == EEXIST) continue;
    RemoveFile(tempPath);
    return ConversionFailed("Could not store netmail file", finalPath, error, messagePath);
  }
}

void RemoveAttachments(const std::vector<std::string>& files, const std::string& messagePath) {
  for (const std::string& file : files) RemoveFile(file);
  WriteLog("The " + NumToStr(static_cast<int64_t>(files.size())) +
           " attachment files saved for message " + messagePath + " are removed");
}

void AddToCounter(int32_t& counter, int64_t amount) {
  counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(amount));
}

}  // namespace

NetmailBatch::NetmailBatch(SourceRemoval removal)
    : removal_(removal),
      remover_(removal == SourceRemoval::AfterCommit ? std::make_unique<platform::FileRemover>()
                                                     : nullptr),
      previous_(current),
      msgIds_(previous_ ? previous_->msgIds_ : &ownMsgIds_) {
  current = this;
}

NetmailBatch::~NetmailBatch() {
  Commit();
  AwaitRemovals();
  current = previous_;
}

void NetmailBatch::AwaitRemovals() {
  if (!remover_) return;
  for (const platform::FileRemover::Failure& failure : remover_->Wait())
    MessageNotDeleted(failure.Path);
}

NetmailBatch* NetmailBatch::Current() {
  return current;
}

std::string NetmailBatch::NextTempName() const {
  // Names other FidoNet software never takes for netmail (not "*.msg"); a run
  // that ended early leaves at most these, and the next run reuses them.
  if (staged_.empty()) return kNewNetmailName;
  return "KESTRO" + std::to_string(staged_.size()) + ".NM$";
}

void NetmailBatch::Add(std::unique_ptr<TDosStream> file, const std::string& tempPath,
                       const std::string& messagePath, TUser& user, int64_t textSize,
                       const ReceiptRequest& receipt, std::vector<std::string> attachmentFiles) {
  staged_.push_back({std::move(file), tempPath, messagePath, &user, textSize, receipt,
                     std::move(attachmentFiles)});
}

std::vector<NetmailBatch::Result> NetmailBatch::Commit() {
  // The last commit's removals have had this batch's conversions to finish in.
  AwaitRemovals();
  std::vector<bool> stored(staged_.size(), false);
  if (staged_.empty()) return {};

  // Durable data, with one flush of the disk for the whole batch: each file's
  // writeback was started when it was finished, so waiting for it costs
  // little, and reports a file that could not be written; the one sync of the
  // file system then makes all of them durable at once, where a sync per file
  // would flush the disk's cache once per netmail.
  const std::string directory = platform::WithTrailingSeparator(NetmailPath);
  std::vector<bool> durable(staged_.size(), false);
  bool anyWritten = false;
  for (size_t i = 0; i < staged_.size(); ++i) {
    Staged& s = staged_[i];
    if (s.File->WaitForWriteback()) {
      durable[i] = true;
      anyWritten = true;
    } else {
      ConversionFailed("Could not write netmail file", s.TempPath, s.File->Error, s.MessagePath);
    }
  }
  int32_t error = 0;
  if (anyWritten && !platform::Files().SyncFileSystem(directory, error)) {
    WriteLog("ERROR: Could not write the netmail directory " + directory + " (" +
             platform::ErrorText(error) + "); the messages of its new netmails are kept");
    durable.assign(durable.size(), false);
  }
  for (size_t i = 0; i < staged_.size(); ++i) {
    staged_[i].File.reset();
    if (!durable[i]) RemoveFile(staged_[i].TempPath);
  }

  // Numbers, from one listing of the directory for the whole batch.
  std::unordered_set<int32_t> taken = NetmailNumbersInUse(directory);
  // New netmail goes above the highest already there, whoever stored it: a
  // tosser that keeps a high-water mark never looks below it. The scan pass
  // has raised the number so far already; a POP3 pass starts at 0.
  for (int32_t number : taken)
    if (MessageNumber < number) MessageNumber = number;
  bool anyStored = false;
  for (size_t i = 0; i < staged_.size(); ++i) {
    if (!durable[i]) continue;
    stored[i] = StoreNewNetmail(directory, staged_[i].TempPath, staged_[i].MessagePath, taken);
    anyStored = anyStored || stored[i];
  }

  // The renames themselves must survive a crash before any message is let go.
  // If they may not, the netmails stay where they are but so do the messages:
  // a duplicate later is better than a message lost now.
  if (anyStored && !platform::Files().SyncDirectory(directory, error)) {
    WriteLog("ERROR: Could not write the netmail directory " + directory + " (" +
             platform::ErrorText(error) + "); the messages of its new netmails are kept");
    stored.assign(stored.size(), false);
  }

  std::vector<Result> results;
  for (size_t i = 0; i < staged_.size(); ++i) {
    const Staged& s = staged_[i];
    results.push_back({s.MessagePath, stored[i]});
    if (!stored[i]) {
      // The message is converted again later and saves its attachments anew.
      if (!s.AttachmentFiles.empty()) RemoveAttachments(s.AttachmentFiles, s.MessagePath);
      continue;
    }
    // Counted only once the netmail is safe: a message kept for the next run
    // must not be counted twice.
    AddToCounter(s.User->BytesIn, s.TextSize);
    AddToCounter(s.User->MsgsIn, 1);
    s.User->Changed = true;
    if (removal_ == SourceRemoval::AfterCommit)
      remover_->Remove(s.MessagePath);
    else if (removal_ == SourceRemoval::AtCommit && !RemoveFile(s.MessagePath))
      MessageNotDeleted(s.MessagePath);
  }
  // A receipt tells the sender the mail has arrived, so only a stored netmail
  // earns one: a message kept for the next run has not arrived yet, and will
  // ask again when it has.
  for (size_t i = 0; i < staged_.size(); ++i)
    if (stored[i]) AnswerReceiptRequest(staged_[i].Receipt, *staged_[i].User, *msgIds_);
  staged_.clear();
  return results;
}
