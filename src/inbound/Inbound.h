#pragma once
// Internet mail to netmail: the parser, the netmail writer, the mailbox scan and
// the receipt confirmations.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/TMimeCoder.h"
#include "inbound/MsgIdCounter.h"
#include "platform/Clock.h"
#include "platform/FileRemover.h"
#include "util/TDosStream.h"
#include "util/TextFile.h"

struct TUser;
class AttachmentSaver;
namespace charset {
struct FidoCharset;
}

enum class BodyCoding { Plain, Base64, QuotedPrintable };

/// What the header of a message says about answering it with a receipt
/// (NoteReceiptField gathers it).
struct ReceiptRequest {
  /// The first Return-Receipt-To value (the line without its first 18
  /// characters), answered once the netmail is stored; empty when none asked.
  std::string To;
  std::string FromAddress;     // the address of the first From
  std::string ReplyToAddress;  // the address of the first Reply-To
  /// Why the header makes the message one no receipt may answer
  /// (Auto-Submitted, Precedence, List-Id, an empty Return-Path), worded
  /// for the log; empty when it does not.
  std::string Automatic;
};

/// The parse state of one Internet message.
struct InMessage {
  TUser* User = nullptr;
  TextWriter* WorkFile = nullptr;  // receives the netmail text, lines ending CR LF
  std::string Line;
  // Line is what follows a cut of a longer line: text of that line, never a
  // header of its own.
  bool LineIsRest = false;
  bool InBody = false;
  BodyCoding Coding = BodyCoding::Plain;
  std::string Carry;     // up to 3 base64 characters held back
  std::string FromName;  // at most 34
  std::string ReplyAddr;
  std::string Subject;   // at most 71
  std::string DateText;  // at most 40
  ReceiptRequest Receipt;
  // The charset parameter of the message's Content-Type (at most 40
  // characters), and whether the header line being read continues that field.
  std::string DeclaredCharset;
  bool InContentType = false;
  /// Faults of MIME structure met by the MIME reading (a missing closing
  /// boundary, a truncated base64 block...): reported, never fatal.
  int MimeDefects = 0;
  TMimeCoder Coder;  // set up for base64 by InitInMessage
};

/// A fresh parse state for `user` writing into `workFile` (neither owned).
void InitInMessage(InMessage& state, TUser& user, TextWriter& workFile);

/// Cuts the file into lines (read in 64 KiB blocks, 150-character cut) and hands each
/// to ParseLine, and once more after the last byte. False when the file could
/// not be read (the error is in source.Error); the lines before the failure have
/// been parsed.
bool FeedMessage(TDosStream& source, InMessage& state);
/// Interprets state.Line as a header or body line, writes to the work file,
/// notes the header fields of the receipt request, and empties Line.
void ParseLine(InMessage& state);
/// The forms of a From or Reply-To value, tested in this order.
enum class SenderForm { Quoted, Comment, Angle, Bare };
/// The name and address parts of a From or Reply-To value (not empty), by its form.
SenderForm SplitSender(const std::string& value, std::string& name, std::string& address);
/// Removes one leading "<" and, independently, one trailing ">".
void StripAngles(std::string& text);
/// The stored-message date (at most 19 characters) from a Date header value:
/// "Mon, 14 Dec 1998 10:20:30 +0100" gives "14 Dec 98  10:20:30". The words
/// are neither checked nor padded.
std::string FidoDateFromHeader(const std::string& dateText);
/// The next blank-separated word of `work` (cut to 10 characters), removed from
/// it with its blank; with keep 2 only the word's last two characters.
std::string NextDateWord(std::string& work, int keep);
/// The current local time as "05 Mar 99  07:04:09".
std::string FidoDateNow();

/// The MIME reading of one message ([General] MIME=Yes), beside FeedMessage:
/// the header fields of `state` are filled, the netmail text (summary, the
/// message's text in the user's Charset, the attachment list) is written to
/// state.WorkFile, and every attachment is handed to `attachments`, which the
/// caller commits. `chrs` gets the CHRS kludge value when the text is in the
/// user's Charset, else stays empty. False when the file could not be read
/// (error in source.Error) or the text spool could not be written (error in
/// spoolError).
bool FeedMimeMessage(TDosStream& source, InMessage& state, AttachmentSaver& attachments,
                     std::string& chrs, int32_t& spoolError);
/// The spool of the MIME reading, used only for text beyond what memory holds.
extern const char* const kMimeSpoolName;

/// The packed FAT date and time of `time`, the least MSGID serial at that
/// time (see MsgIdCounter); 0 outside the years 1980..2099.
uint32_t MsgIdSerial(const platform::LocalTime& time);

/// Name of the netmail being written, in the netmail directory: other FidoNet
/// software looks only at "*.msg", so it never sees a half-written message.
extern const char* const kNewNetmailName;

/// One Internet message file into one netmail for `user`. True when the netmail
/// was completely written; only once it is stored are the counters raised and
/// the message file deleted. On failure the half-written netmail is removed, an
/// "ERROR: " line names the file and cause, and the message file stays. So do
/// the attachments: a message whose attachments cannot all be saved is not
/// converted, and the files saved for a message not converted are removed. A
/// message file that cannot be opened gives the beep and "WARNING: Could not
/// find message ". Without an open NetmailBatch the netmail is stored before
/// the call returns; with one it waits in the batch for its Commit. A receipt
/// the message asked for goes out once its netmail is stored, never before.
bool ConvertMessage(const std::string& path, TUser& user);

/// The second half of ConvertMessage: the work file KESTRO.$$$ (the netmail
/// text, lines ending CR LF) as a new netmail to `user` (name and FidoNet
/// address; its Charset names the CHRS kludge) from the gateway's address, the
/// sender's name, subject and date taken from `state`. `path` names what the
/// netmail is made from in the log lines. The work file is removed. Stored
/// before the call returns unless a NetmailBatch is open (then staged in it,
/// and true means staged); false (logged) when it could not be written.
/// The attachment files saved for the message, when given, go along with the
/// netmail: they are removed should it not be stored.
bool StoreWorkFileAsNetmail(const InMessage& state, TUser& user, const std::string& path,
                            AttachmentSaver* attachments = nullptr);

/// The beep and "WARNING: Could not find message " with the path; false.
bool MessageNotFound(const std::string& path);

/// For a user with a Charset: the body of the work file (everything after its
/// first empty line) converted from `declared`, the message's charset, into
/// `to`; without a charset the converter knows, from UTF-8 when the body is
/// valid UTF-8, else from Latin-1. False with `error` when a file could not
/// be read or written; the work file is then as it was.
bool ConvertWorkFileToCharset(const std::string& workFile, const std::string& declared,
                              const charset::FidoCharset& to, int32_t& error);

/// The "ERROR: <action> <file> (<cause>); message <path> kept" line; false.
bool ConversionFailed(const std::string& action, const std::string& file, int32_t error,
                      const std::string& messagePath);

/// The "WARNING: Could not delete POP message <path>" line: the netmail is
/// stored, but the message it was made from could not be removed.
void MessageNotDeleted(const std::string& path);

/// When the message file a netmail was made from is deleted.
enum class SourceRemoval {
  AtCommit,     // a mailbox message: only once its netmail is stored
  AfterCommit,  // the same, on a second thread while the next messages convert
  AtOnce,       // a copy of a message the POP3 server keeps until the session ends
};

/// Netmails written completely but not yet stored. Making each netmail durable
/// on its own costs a journal commit per message; a batch makes up to
/// kCapacity of them durable with one commit, then numbers them, syncs the
/// directory once, and only after that raises the counters and deletes the
/// mailbox messages. A message file is never gone before its netmail is safe.
/// While a batch lives, ConvertMessage adds to it (batches nest; the newest is
/// used). What is still staged is committed when the batch ends. Removals
/// AfterCommit are all done (their failures logged) before the next commit
/// and before the batch ends.
class NetmailBatch {
 public:
  static constexpr size_t kCapacity = 64;

  explicit NetmailBatch(SourceRemoval removal);
  ~NetmailBatch();
  NetmailBatch(const NetmailBatch&) = delete;
  NetmailBatch& operator=(const NetmailBatch&) = delete;

  /// The batch ConvertMessage adds to, or null.
  static NetmailBatch* Current();
  /// The MSGID serials of this pass: one counter for the outermost batch and
  /// every batch inside it.
  MsgIdCounter& MsgIds() { return *msgIds_; }
  SourceRemoval Removal() const { return removal_; }
  bool Full() const { return staged_.size() >= kCapacity; }
  /// The temporary name (inside the netmail directory) of the next netmail.
  std::string NextTempName() const;
  /// Takes a finished netmail, still open under its temporary name, with the
  /// receipt request of its message and the attachment files saved (and
  /// synced) for it, which are removed should the netmail not be stored.
  void Add(std::unique_ptr<TDosStream> file, const std::string& tempPath,
           const std::string& messagePath, TUser& user, int64_t textSize,
           const ReceiptRequest& receipt = {}, std::vector<std::string> attachmentFiles = {});
  struct Result {
    std::string MessagePath;  // the message the netmail was made from
    bool Stored;              // and its counters raised, its message removed
  };
  /// Stores every staged netmail; one result per netmail, in the order added.
  /// A netmail that could not be stored is removed and its failure logged.
  /// Then the receipt requests of the stored ones are answered, one receipt
  /// at most per message (AnswerReceiptRequest).
  std::vector<Result> Commit();

 private:
  struct Staged {
    std::unique_ptr<TDosStream> File;
    std::string TempPath;
    std::string MessagePath;
    TUser* User;
    int64_t TextSize;
    ReceiptRequest Receipt;
    std::vector<std::string> AttachmentFiles;
  };
  void AwaitRemovals();

  SourceRemoval removal_;
  std::unique_ptr<platform::FileRemover> remover_;
  std::vector<Staged> staged_;
  NetmailBatch* previous_;
  MsgIdCounter ownMsgIds_;
  MsgIdCounter* msgIds_;
};

/// Where a message file listed in a mailbox lies, once the mailbox directory
/// `home` and the `path` (a relative path counts from the current directory)
/// are both resolved: symbolic links, "." and ".." followed.
enum class MailboxPlace {
  Inside,      // in `home` or a directory below it
  Outside,     // anywhere else
  Missing,     // the file, or a directory on its way, does not exist
  Unresolved,  // the path or `home` could not be resolved (error in `error`)
};
MailboxPlace PlaceInMailbox(const std::string& home, const std::string& path, int32_t& error);

/// Second pass of ScanMode: every user's mailbox.idx, in list order.
void ScanMailboxes();
/// Reads and empties one user's index, then converts the listed messages. The
/// running user number shown on the console counts from 1 in each pass. Only a
/// file inside the user's Home is converted (and so deleted); any other entry
/// gets an "ERROR: " line and its file is left alone.
void ScanUserMailbox(TUser& user);

/// Notes one top-level header field of a message for its receipt request:
/// Return-Receipt-To, From, Reply-To, and what marks automatic or bulk mail.
/// `name` is without its colon, in any letter case; `value` as it stands.
void NoteReceiptField(ReceiptRequest& request, std::string_view name, const std::string& value);
/// Why no receipt may answer the request, worded for the log; empty when one
/// may. A receipt goes only to the message's From or Reply-To address, and
/// never to mail marked Auto-Submitted (but "no"), Precedence bulk, junk or
/// list, mail with a List-Id, an empty Return-Path, or from MAILER-DAEMON or
/// postmaster.
std::string ReceiptRefusal(const ReceiptRequest& request);
/// Answers the request of a message whose netmail is stored (called by the
/// batch): nothing when none was asked; a "WARNING: Receipt to <address> not
/// sent: <why>" line when ReceiptRefusal forbids it; otherwise SendReceipt.
void AnswerReceiptRequest(const ReceiptRequest& request, TUser& user, MsgIdCounter& ids);
/// A receipt for one Return-Receipt-To value (the header line without its first
/// 18 characters), mailed from the user's address through SendMail, with a
/// Message-ID from `ids` and marked Auto-Submitted: auto-replied; for a user
/// with a Charset in UTF-8. The work files KESTRO.ADR, KESTRO.RR$ and
/// KESTRO.RR7 are deleted afterwards. No check is made here.
void SendReceipt(const std::string& value, TUser& user, MsgIdCounter& ids);
/// Writes KESTRO.ADR with the address part of `value` and logs the sending.
/// False (logged) when the file could not be written.
bool WriteReceiptAddress(const std::string& value);
/// Replaces `length` characters at `position` (0-based) by `replacement` and
/// moves `position` past the inserted text.
void ReplaceMacro(std::string& line, size_t& position, size_t length,
                  const std::string& replacement);
/// A template line with $RNAME, $REMAIL and $RFIDO (any letter case) replaced.
std::string ExpandReceiptMacros(const std::string& line, const TUser& user);
