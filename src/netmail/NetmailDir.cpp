/*
 * Converts between message numbers and .msg file names; both number lookups list the directory
 * anew on each call and keep no state here.
 */
#include "netmail/NetmailDir.h"

#include "Utils/TextFunctions.h"
#include "platform/FileApi.h"

std::vector<std::string> ListNetmailFiles(const std::string& directory) {
  return platform::Files().List(directory, ".msg");
}

int32_t MessageNumberOf(const std::string& fileName) {
  // Guards the unsigned subtraction below, which would wrap for a shorter name; "12.msg" leaves
  // "12".
  if (fileName.size() < 4) return 0;
  return DigitsValue(fileName.substr(0, fileName.size() - 4));
}

bool NetmailNumberTaken(const std::string& directory, int32_t number) {
  for (const std::string& name : ListNetmailFiles(directory)) {
    if (MessageNumberOf(name) == number) return true;
  }
  return false;
}

std::string NetmailFileName(int32_t number) { return std::to_string(number) + ".msg"; }

std::unordered_set<int32_t> NetmailNumbersInUse(const std::string& directory) {
  std::unordered_set<int32_t> numbers;
  for (const std::string& name : ListNetmailFiles(directory)) {
    int32_t number = MessageNumberOf(name);
    // MessageNumberOf gives 0 for a name that is too short, so 0 never counts as in use.
    if (number > 0) numbers.insert(number);
  }
  return numbers;
}
