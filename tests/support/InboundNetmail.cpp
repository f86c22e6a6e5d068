/*
 * Reads stored netmail back for tests and builds their input: a binary mailbox index, a gateway
 * configuration and a user. ReadNetmail splits a file at the fixed header size, while MailboxIndex
 * lays out its bytes by hand at fixed offsets.
 */
#include "support/InboundNetmail.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "config/Config.h"
#include "fido/NetmailDir.h"
#include "support/NodeDir.h"

StoredNetmail ReadNetmail(const std::string& path) {
  StoredNetmail netmail;
  std::string bytes = ReadWholeFile(path);
  // A file shorter than a header comes back with Ok false; one of exactly header size is Ok with
  // an empty Text.
  if (bytes.size() < static_cast<size_t>(kMsgHeaderSize)) return netmail;
  std::array<unsigned char, kMsgHeaderSize> header{};
  std::memcpy(header.data(), bytes.data(), kMsgHeaderSize);
  netmail.Header = MsgHeader::FromBytes(header);
  netmail.Text = bytes.substr(kMsgHeaderSize);
  netmail.Ok = true;
  return netmail;
}

std::vector<std::string> NetmailNames(const std::string& directory) {
  std::vector<std::string> names = ListNetmailFiles(directory);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return MessageNumberOf(a) < MessageNumberOf(b);
  });
  return names;
}

namespace {
// Stores the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
void PutInt32(std::string& bytes, size_t at, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

// A 12-byte head, then 276 bytes per path, so two paths give 564 bytes. A `count` of 0 or more is
// written as given, even when it disagrees with the records.
std::string MailboxIndex(const std::vector<std::string>& paths, int32_t count) {
  std::string bytes(12 + 276 * paths.size(), '\0');
  PutInt32(bytes, 0, 0x11223344);
  PutInt32(bytes, 4, count < 0 ? static_cast<int32_t>(paths.size()) : count);
  PutInt32(bytes, 8, 0x55667788);
  for (size_t i = 0; i < paths.size(); ++i) {
    size_t record = 12 + 276 * i;
    for (size_t k = 0; k < 16; ++k) bytes[record + k] = static_cast<char>(0xA0 + k);
    // The path field spans bytes 16 to 269 of the record: longer paths are cut at 254 bytes,
    // shorter ones keep the zero fill.
    std::memcpy(&bytes[record + 16], paths[i].data(), std::min<size_t>(paths[i].size(), 254));
    for (size_t k = 270; k < 276; ++k) bytes[record + k] = static_cast<char>(0xB0 + k - 270);
  }
  return bytes;
}

// Call it after `dir` is constructed, since the NodeDir constructor resets the configuration and
// makes its directory the current one, which the relative NetmailPath relies on.
void SetUpGateway(const NodeDir& dir) {
  GateAddressText = "2:5020/1";
  ParseFidoAddress(GateAddressText, GateAddress);
  NetmailPath = "netmail/";
  dir.MakeDir("netmail");
}

TUser JohnSmith() {
  TUser user;
  user.Name = "John Smith";
  user.Address = "100";
  user.EMail = "john@example.org";
  ParseFidoAddress("2:5020/100", user.Fido);
  return user;
}
