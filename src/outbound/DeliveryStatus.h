#pragma once
// What becomes of netmail that cannot be delivered ([General] Bounce, Retry
// Days, Sysop): the state kept between runs in KESTRO.RTY, and the notices the
// gateway writes as netmail to an author or to the sysop.

#include <cstdint>
#include <map>
#include <string>

#include "fido/FidoAddress.h"
#include "fido/MsgHeader.h"
#include "platform/Clock.h"
#include "smtp/SendMail.h"

struct OutMessage;
class TDosStream;

/// The state file, beside KESTRO.INI, and the name it is written under.
extern const char* const kDeliveryStateFile;
extern const char* const kNewDeliveryStateFile;
/// The name the gateway's notices come from (at the gateway's address).
extern const char* const kNoticeSenderName;

/// Seconds of local time since 1 Jan 1970 (no zone): enough to count days.
int64_t LocalSeconds(const platform::LocalTime& time);
/// "2026-12-16T05:59:01" and back; false for any other text.
std::string StateTimeText(int64_t seconds);
bool ParseStateTime(const std::string& text, int64_t& seconds);

/// KESTRO.RTY: for each netmail that keeps failing for now, when it first
/// failed; for each setup problem, since when it lasts and when the sysop was
/// last told. One line per entry:
///   R <first failure> <netmail key> <file name>
///   S <first seen> <last notice> <problem>
/// A netmail entry not looked at during a run is gone at its end (the netmail
/// was delivered, ended or removed); a problem entry not seen during a run is
/// kept only while its last notice is less than a day old.
class DeliveryState {
 public:
  /// Reads the file; a missing one is empty, unreadable lines are dropped.
  void Load();
  /// When the netmail `key` first failed for now; `now` for one not failing
  /// before.
  int64_t FirstFailure(const std::string& key, const std::string& fileName, int64_t now);
  /// Keeps the netmail's time (if any) for the next run, without starting one.
  void Keep(const std::string& key);
  /// Drops the netmail's time.
  void Forget(const std::string& key);
  /// True when the sysop is to be told of `problem` now: first seen now, or
  /// last told a day ago or more. `since` gets when it was first seen.
  bool SysopNoticeDue(const std::string& problem, int64_t now, int64_t& since);
  /// The sysop has been told of `problem` at `now`.
  void SysopTold(const std::string& problem, int64_t now);
  /// Writes the file when an entry changed (through KESTRO.RT$, synced and
  /// renamed); an "ERROR: " line when it cannot.
  void Save(int64_t now);

 private:
  struct Retry {
    int64_t First = 0;
    std::string FileName;
    bool Seen = false;
  };
  struct Problem {
    int64_t First = 0;
    int64_t LastNotice = 0;
    bool Seen = false;
  };
  std::map<std::string, Retry> retries_;
  std::map<std::string, Problem> problems_;
  bool changed_ = false;
};

/// What tells one netmail from every other for the state file: its header's
/// names, subject, date and addresses, and its MSGID when it has one (in the
/// first 248 bytes of the text). Not the file's number, which a tosser may
/// change. The file position is kept.
std::string NetmailKey(const MsgHeader& header, TDosStream& file);
/// True for a notice the gateway wrote: from kNoticeSenderName at its address.
bool IsGatewayNotice(const MsgHeader& header);

/// Why a notice is written to a netmail's author.
enum class NoticeReason {
  Refused,        // the server refused the message, or some recipients
  KeptFailing,    // it failed for now for Retry Days
  UnknownSender,  // the author is no user of the gateway
};
/// Writes and stores the notice to the author (`authorName` at `author`) of
/// `message`, whose file is still open; the text quotes the netmail without
/// its kludge lines. `path` is the netmail's file. False (logged) when the
/// notice could not be stored.
bool WriteAuthorNotice(OutMessage& message, NoticeReason reason, const std::string& authorName,
                       const FidoAddress& author, const std::string& path);
/// Writes and stores the sysop's notice of a setup problem met by `result`
/// (the login `login`, never the password, is named) lasting since `since`.
bool WriteSysopNotice(const DeliveryResult& result, const std::string& login, int64_t since,
                      const std::string& path);
