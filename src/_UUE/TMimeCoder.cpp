// Placeholder until the coder lands.
#include "_UUE/TMimeCoder.h"

void TMimeCoder::Init(int) {}
std::string TMimeCoder::EncodeBlock(const unsigned char*, int) const { return {}; }
int TMimeCoder::DecodeLine(const std::string&, unsigned char*) const { return -1; }
unsigned char HexPairValue(char, char) { return 0; }
std::string DecodeHeader(const std::string& line) { return line; }
