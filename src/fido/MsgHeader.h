#pragma once
// The stored message (*.MSG) header: 190 bytes, little-endian on disk whatever
// the host, texts NUL-terminated inside their fields.

#include <array>
#include <cstdint>
#include <string>

constexpr int kMsgHeaderSize = 190;
/// Where the 16-bit Attribute lies in the header, for changing it in place.
constexpr int kMsgAttributeOffset = 186;

// Attribute bits the gateway tests or sets.
constexpr uint16_t kAttrSent = 0x0008;
constexpr uint16_t kAttrFileAttached = 0x0010;
constexpr uint16_t kAttrKillSent = 0x0080;
constexpr uint16_t kAttrLocal = 0x0100;
constexpr uint16_t kAttrReturnReceiptRequest = 0x1000;

struct MsgHeader {
  std::string fromUserName;  // read: at most 35 characters; written: at most 34
  std::string toUserName;    // at most 35
  std::string subject;       // at most 71
  std::string DateTime;      // at most 19
  uint16_t timesRead = 0;
  uint16_t destNode = 0;
  uint16_t origNode = 0;
  uint16_t cost = 0;
  uint16_t origNet = 0;
  uint16_t destNet = 0;
  uint16_t destZone = 0;
  uint16_t origZone = 0;
  uint16_t destPoint = 0;
  uint16_t origPoint = 0;
  uint16_t replyTo = 0;
  uint16_t Attribute = 0;
  uint16_t nextReply = 0;

  /// Decodes the 190 bytes: texts up to their first NUL and at most 35/35/71/19
  /// characters, numbers little-endian.
  static MsgHeader FromBytes(const std::array<unsigned char, kMsgHeaderSize>& bytes);
  /// Encodes into a zeroed block; texts are cut to 34/35/71/19 characters so that
  /// every field keeps at least one NUL.
  std::array<unsigned char, kMsgHeaderSize> ToBytes() const;
};
