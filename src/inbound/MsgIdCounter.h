#pragma once
// The MSGID serial numbers of the netmails the gateway writes.

#include <cstdint>

/// Hands out MSGID serials: 32-bit values, written as 8 hexadecimal digits,
/// each above every serial handed out before in this node directory (in this
/// run or an earlier one) and never below the packed date and time of the
/// clock (MsgIdSerial). Tossers that look for duplicates by MSGID delete all
/// but one netmail of a serial, so a serial must never come twice, not even
/// when the clock is set back.
///
/// The highest serial that may have been used is kept in the file KESTRO.MID
/// in the current directory. A serial is handed out only once a file that
/// covers it is safely on the disk. To spare a disk sync per netmail, serials
/// are reserved in blocks: the file holds the end of the block and the serials
/// up to it come from memory. Blocks start at one serial and double with every
/// reservation (up to kMaxBlock), so a run that ends early skips at most as
/// many serials as it used, and slow mail keeps the serials at the clock.
///
/// A counter reads the file at its first Next; one counter serves one pass
/// (see NetmailBatch, and the outbound pass for its Message-IDs). Counters may
/// live side by side (a notice written during a pass has its own): each reads
/// the file again before it reserves a further block, and goes on above what
/// another has reserved meanwhile.
class MsgIdCounter {
 public:
  static constexpr uint32_t kMaxBlock = 1024;
  /// How far above the clock a counter starts when KESTRO.MID is damaged or
  /// unreadable (about 16 days in packed time): far beyond any lead over the
  /// clock that a real run builds up, so an earlier serial cannot come again.
  static constexpr uint32_t kRecoveryLead = 1u << 20;

  /// The next serial. False with `error` set when its reservation could not be
  /// written (or, in theory, when the 32-bit serials are used up); nothing is
  /// used up then, and the next call tries again.
  bool Next(uint32_t& serial, int32_t& error);

 private:
  void Load();
  bool Reserve(uint64_t end, int32_t& error);
  /// The serial KESTRO.MID holds now; false when it cannot be read.
  bool ReadSerial(uint64_t& serial) const;
  /// Logs (once a run) that the serials are used up; false.
  static bool UsedUp(int32_t& error);

  bool loaded_ = false;
  uint64_t next_ = 0;      // the lowest serial that may still be handed out
  uint64_t reserved_ = 0;  // the end of the reservation on disk; 0 for none
  uint32_t block_ = 1;
};

/// True once a counter of this run found the serials used up: KESTRO.MID at
/// FFFFFFFF. No netmail can be written until the sysop deletes the file, and
/// the run ends with kExitMsgIdsUsedUp so that a scheduler notices.
bool MsgIdsUsedUp();
/// Forgets that the serials were found used up (for tests).
void ResetMsgIdsUsedUp();
inline constexpr int kExitMsgIdsUsedUp = 6;

/// The state file of MsgIdCounter and the temporary name it is written under.
extern const char* const kMsgIdFile;
extern const char* const kNewMsgIdFile;
