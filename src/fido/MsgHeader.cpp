/*
 * Converts between the fixed header block and its struct. FromBytes and ToBytes each spell out the
 * same offsets, so a field moved in one must move in the other, or stored messages are misread.
 */
#include "fido/MsgHeader.h"

#include <cstring>

namespace {

// The limit stops the scan when a field has no NUL, so it cannot run into the next field.
std::string ReadText(const unsigned char* field, size_t maxLength) {
  size_t length = 0;
  while (length < maxLength && field[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(field), length);
}

// Writes no terminator or padding: the NULs come from the block ToBytes has zeroed.
void WriteText(unsigned char* field, const std::string& text, size_t maxLength) {
  size_t length = text.size() < maxLength ? text.size() : maxLength;
  std::memcpy(field, text.data(), length);
}

uint16_t ReadWord(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Low byte first: 5020 (0x139C) is stored as 9C 13.
void WriteWord(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value & 0xFF);
  at[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

MsgHeader MsgHeader::FromBytes(const std::array<unsigned char, kMsgHeaderSize>& bytes) {
  const unsigned char* b = bytes.data();
  MsgHeader h;
  h.fromUserName = ReadText(b + 0, 35);
  h.toUserName = ReadText(b + 36, 35);
  // Limits are one below the field width: 72 to 143 is 72 bytes, so 71.
  h.subject = ReadText(b + 72, 71);
  h.DateTime = ReadText(b + 144, 19);
  h.timesRead = ReadWord(b + 164);
  h.destNode = ReadWord(b + 166);
  h.origNode = ReadWord(b + 168);
  h.cost = ReadWord(b + 170);
  // Here the origin comes first, unlike the node, zone and point pairs.
  h.origNet = ReadWord(b + 172);
  h.destNet = ReadWord(b + 174);
  h.destZone = ReadWord(b + 176);
  h.origZone = ReadWord(b + 178);
  h.destPoint = ReadWord(b + 180);
  h.origPoint = ReadWord(b + 182);
  h.replyTo = ReadWord(b + 184);
  h.Attribute = ReadWord(b + 186);
  h.nextReply = ReadWord(b + 188);
  return h;
}

std::array<unsigned char, kMsgHeaderSize> MsgHeader::ToBytes() const {
  std::array<unsigned char, kMsgHeaderSize> bytes{};
  unsigned char* b = bytes.data();
  WriteText(b + 0, fromUserName, 34);
  WriteText(b + 36, toUserName, 35);
  WriteText(b + 72, subject, 71);
  WriteText(b + 144, DateTime, 19);
  WriteWord(b + 164, timesRead);
  WriteWord(b + 166, destNode);
  WriteWord(b + 168, origNode);
  WriteWord(b + 170, cost);
  WriteWord(b + 172, origNet);
  WriteWord(b + 174, destNet);
  WriteWord(b + 176, destZone);
  WriteWord(b + 178, origZone);
  WriteWord(b + 180, destPoint);
  WriteWord(b + 182, origPoint);
  WriteWord(b + 184, replyTo);
  // This offset must stay equal to kMsgAttributeOffset.
  WriteWord(b + 186, Attribute);
  WriteWord(b + 188, nextReply);
  return bytes;
}
