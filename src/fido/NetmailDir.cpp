#include "fido/NetmailDir.h"

#include <climits>

#include "platform/FileApi.h"
#include "util/TextFunctions.h"

std::vector<std::string> ListNetmailFiles(const std::string& directory) {
  return platform::Files().List(directory, ".msg");
}

int32_t MessageNumberOf(const std::string& fileName) {
  if (fileName.size() < 4) return 0;
  const std::string stem = fileName.substr(0, fileName.size() - 4);
  if (!IsDigits(stem)) return 0;
  // A number past the 32-bit range would wrap into another message's number;
  // such a file is left alone like any other foreign name.
  int64_t value = 0;
  for (char c : stem) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(value);
}

std::string NetmailFileName(int32_t number) {
  return std::to_string(number) + ".msg";
}

std::unordered_set<int32_t> NetmailNumbersInUse(const std::string& directory) {
  std::unordered_set<int32_t> numbers;
  for (const std::string& name : ListNetmailFiles(directory)) {
    int32_t number = MessageNumberOf(name);
    if (number > 0) numbers.insert(number);
  }
  return numbers;
}
