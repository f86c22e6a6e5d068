/*
 * Converts message headers between a raw 190-byte block and a struct, in both directions. Blocks
 * are built by hand at fixed offsets, so the layout is checked independently of the code that
 * writes it. The last test reads cut files through the stream class, where the byte count is the
 * sign of a truncated header.
 */
#include "fido/MsgHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/NodeDir.h"
#include "util/TDosStream.h"

namespace {

using Block = std::array<unsigned char, kMsgHeaderSize>;

// Copies no NUL and checks no bounds: the block must be zeroed beforehand, and offset plus length
// must stay within it.
void PutText(Block& block, size_t offset, const std::string& text) {
  std::memcpy(block.data() + offset, text.data(), text.size());
}

TEST(MsgHeader, ReadsFieldsLittleEndianAtTheirOffsets) {
  Block block{};
  PutText(block, 0, "John Smith");
  PutText(block, 36, "user@example.org");
  PutText(block, 72, "Hello");
  PutText(block, 144, "05 Mar 98  14:02:07");
  // The thirteen words fill bytes 164 to 189, and no byte value occurs twice, so swapped bytes or
  // fields show up as a mismatch.
  const std::vector<std::pair<size_t, uint16_t>> words = {
      {164, 0x0102}, {166, 0x0304}, {168, 0x0506}, {170, 0x0708}, {172, 0x090A},
      {174, 0x0B0C}, {176, 0x0D0E}, {178, 0x0F10}, {180, 0x1112}, {182, 0x1314},
      {184, 0x1516}, {186, 0x1718}, {188, 0x191A}};
  for (const auto& [offset, value] : words) {
    block[offset] = static_cast<unsigned char>(value & 0xFF);
    block[offset + 1] = static_cast<unsigned char>(value >> 8);
  }
  MsgHeader h = MsgHeader::FromBytes(block);
  EXPECT_EQ("John Smith", h.fromUserName);
  EXPECT_EQ("user@example.org", h.toUserName);
  EXPECT_EQ("Hello", h.subject);
  EXPECT_EQ("05 Mar 98  14:02:07", h.DateTime);
  const std::vector<uint16_t> got = {h.timesRead, h.destNode,  h.origNode, h.cost,      h.origNet,
                                     h.destNet,   h.destZone,  h.origZone, h.destPoint, h.origPoint,
                                     h.replyTo,   h.Attribute, h.nextReply};
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE("offset " + std::to_string(words[i].first));
    EXPECT_EQ(words[i].second, got[i]);
  }
  EXPECT_EQ(block, h.ToBytes()) << "a header read and written back must not change";
}

TEST(MsgHeader, FullFieldsWithoutNulAreCutToTheirLimits) {
  Block block;
  block.fill('A');
  MsgHeader h = MsgHeader::FromBytes(block);
  // One byte of each field is kept for the NUL, so 36 bytes give at most 35 characters, 72 give 71
  // and 20 give 19.
  EXPECT_EQ(std::string(35, 'A'), h.fromUserName);
  EXPECT_EQ(std::string(35, 'A'), h.toUserName);
  EXPECT_EQ(std::string(71, 'A'), h.subject);
  EXPECT_EQ(std::string(19, 'A'), h.DateTime);
}

TEST(MsgHeader, WrittenTextsKeepANulAndZerosToTheFieldEnd) {
  MsgHeader h;
  h.fromUserName = std::string(50, 'f');
  h.toUserName = std::string(50, 't');
  h.subject = std::string(100, 's');
  h.DateTime = std::string(30, 'd');
  h.Attribute = kAttrKillSent | kAttrLocal;
  h.origZone = 2;
  h.origNet = 5020;
  Block block = h.ToBytes();
  struct Field {
    size_t offset, size, written;
  };
  // The first name is written with at most 34 characters, one fewer than are accepted when
  // reading; the other fields use all but their last byte.
  for (const Field& f :
       {Field{0, 36, 34}, Field{36, 36, 35}, Field{72, 72, 71}, Field{144, 20, 19}}) {
    SCOPED_TRACE("field at " + std::to_string(f.offset));
    for (size_t i = 0; i < f.size; ++i) {
      EXPECT_EQ(i < f.written, block[f.offset + i] != 0) << "byte " << i;
    }
  }
  // The two flags make 0x0180, stored low byte first: 0x80 at 186 and 0x01 at 187.
  EXPECT_EQ(0x80, block[186]);
  EXPECT_EQ(0x01, block[187]);
  EXPECT_EQ(5020 & 0xFF, block[172]);
  EXPECT_EQ(5020 >> 8, block[173]);
  // These words were not set above, so a new header must start them at zero.
  for (size_t zeroed : {164u, 170u, 184u, 188u}) {
    EXPECT_EQ(0, block[zeroed] | block[zeroed + 1]) << "offset " << zeroed;
  }
  // Reusing the header with a shorter name shows that the rest of the field is zeroed, with no
  // remains of the longer one.
  h.fromUserName = "ab";
  block = h.ToBytes();
  EXPECT_TRUE(
      std::all_of(block.begin() + 2, block.begin() + 36, [](unsigned char b) { return b == 0; }));
}

TEST(MsgHeader, AttributeBits) {
  EXPECT_EQ(0x0008, kAttrSent);
  EXPECT_EQ(0x0010, kAttrFileAttached);
  EXPECT_EQ(0x0180, kAttrKillSent | kAttrLocal);
  EXPECT_EQ(0x1000, kAttrReturnReceiptRequest);
}

TEST(MsgHeader, TruncatedMessageGivesAShortRead) {
  // A stored message cut inside its header: the one read of 190 bytes comes back
  // short, which is how the scan knows to leave the file alone.
  NodeDir dir;
  for (size_t size : {0u, 1u, 100u, 189u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    dir.WriteFile("7.msg", std::string(size, 'x'));
    TDosStream file("7.msg", ModeRead);
    Block block{};
    EXPECT_EQ(static_cast<int32_t>(size), file.Read(block.data(), kMsgHeaderSize));
    // A short read leaves Error at 0, so the returned count has to be compared with the header
    // size.
    EXPECT_EQ(0, file.Error);
  }
}

}  // namespace
