// MSGID serials, unique in the node directory across runs: see MsgIdCounter.h.
#include "inbound/MsgIdCounter.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "codec/TMimeCoder.h"
#include "inbound/Inbound.h"
#include "log/Logger.h"
#include "platform/Clock.h"
#include "platform/FileApi.h"
#include "util/TDosStream.h"
#include "util/TextFunctions.h"

const char* const kMsgIdFile = "KESTRO.MID";
const char* const kNewMsgIdFile = "KESTRO.MI$";

namespace {

constexpr uint64_t kMaxSerial = std::numeric_limits<uint32_t>::max();

bool usedUp = false;

// The serial the file holds: 1 to 8 hexadecimal digits, blanks and line ends
// around them allowed. False for anything else.
bool ParseSerial(const std::string& text, uint64_t& serial) {
  const std::string digits = Trim(text);
  if (digits.empty() || digits.size() > 8) return false;
  serial = 0;
  for (char c : digits) {
    if (!IsHexDigit(c)) return false;
    serial = serial * 16 + HexPairValue('0', c);
  }
  return true;
}

// What KESTRO.MID holds (its first 32 bytes); false with `error` when it
// cannot be read.
bool ReadStateText(std::string& text, int32_t& error) {
  TDosStream file(kMsgIdFile, ModeRead);
  text.assign(32, '\0');
  if (file.Error == 0) text.resize(static_cast<size_t>(std::max(file.Read(text.data(), 32), 0)));
  error = file.Error;
  return error == 0;
}

}  // namespace

void MsgIdCounter::Load() {
  loaded_ = true;
  // No file: the first run in this directory. Serials made before this file
  // existed were the packed times themselves, which the clock has passed.
  if (!platform::Files().IsFile(kMsgIdFile)) return;
  std::string text;
  int32_t error = 0;
  uint64_t last = 0;
  const uint64_t recovery = MsgIdSerial(platform::Clk().Now()) + kRecoveryLead;
  if (!ReadStateText(text, error)) {
    WriteLog("WARNING: Could not read " + std::string(kMsgIdFile) + " (" +
             platform::ErrorText(error) + "); new MSGIDs start far above the clock");
    next_ = recovery;
  } else if (!ParseSerial(text, last)) {
    // Whatever damaged the file took the last serial with it. Starting at the
    // clock could repeat the serials of a busy run that went ahead of it;
    // starting far above it cannot, and costs nothing.
    WriteLog("WARNING: " + std::string(kMsgIdFile) +
             " is damaged; new MSGIDs start far above the clock");
    next_ = recovery;
  } else {
    next_ = last + 1;
  }
}

bool MsgIdCounter::ReadSerial(uint64_t& serial) const {
  std::string text;
  int32_t error = 0;
  return ReadStateText(text, error) && ParseSerial(text, serial);
}

bool MsgIdCounter::UsedUp(int32_t& error) {
  // Going on from a lower serial could repeat one that a tosser remembers,
  // and its duplicate check would delete the new netmail: only the sysop
  // may choose that. Counting up from the clock, this takes billions of
  // netmails; a file at the top was almost surely set by hand or damaged.
  if (!usedUp)
    WriteLog("ERROR: The MSGID serials are used up (" + std::string(kMsgIdFile) +
             " holds FFFFFFFF), no netmail can be written: delete " + kMsgIdFile +
             " to start them again at the clock");
  usedUp = true;
  error = EOVERFLOW;
  return false;
}

bool MsgIdCounter::Reserve(uint64_t end, int32_t& error) {
  // The reservation is on the disk before any serial of the block is used.
  return ReplaceFileDurably(kMsgIdFile, kNewMsgIdFile, HexLong(static_cast<uint32_t>(end)) + "\r\n",
                            error);
}

bool MsgIdCounter::Next(uint32_t& serial, int32_t& error) {
  if (!loaded_) Load();
  uint64_t value = std::max<uint64_t>(next_, MsgIdSerial(platform::Clk().Now()));
  if (value > kMaxSerial) return UsedUp(error);
  if (value > reserved_) {
    // Another counter of this run (a notice's batch beside a pass) may have
    // reserved serials above this one's since it read the file: the new
    // block starts above whatever the file holds now.
    uint64_t onDisk = 0;
    if (reserved_ != 0 && ReadSerial(onDisk) && onDisk >= value) {
      value = onDisk + 1;
      if (value > kMaxSerial) return UsedUp(error);
    }
    const uint64_t end = std::min(value + block_ - 1, kMaxSerial);
    if (!Reserve(end, error)) return false;
    reserved_ = end;
    block_ = std::min(block_ * 2, kMaxBlock);
  }
  serial = static_cast<uint32_t>(value);
  next_ = value + 1;
  error = 0;
  return true;
}

bool MsgIdsUsedUp() {
  return usedUp;
}

void ResetMsgIdsUsedUp() {
  usedUp = false;
}
