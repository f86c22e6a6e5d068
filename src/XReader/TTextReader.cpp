// Placeholder until the line reader lands.
#include "XReader/TTextReader.h"

TTextReader::~TTextReader() = default;
void TTextReader::ReadLine(std::string& line) {
  line.clear();
  EndOfData = true;
}
std::unique_ptr<TTextReader> CreateTextReader(platform::TStream&, int32_t, unsigned char) {
  return nullptr;
}
