#pragma once
// The netmail directory shared with the node's other FidoNet software: one file
// per message, named by its number and ".msg" in either letter case.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

/// The entries of `directory` named "*.msg" in any letter case, in listing order.
std::vector<std::string> ListNetmailFiles(const std::string& directory);
/// The message number of a file name: the name without its last four characters
/// when that is all decimal digits and fits 32 bits; else 0 ("007.msg" is 7,
/// "1a.msg", " 7.msg" and "0.msg" 0).
int32_t MessageNumberOf(const std::string& fileName);
/// The name the gateway gives a new message: the number and ".msg". Lower case,
/// because Linux FidoNet software looks for lower-case names only.
std::string NetmailFileName(int32_t number);
/// The numbers of all numbered "*.msg" files of `directory`, in any letter case
/// of the extension or with leading zeros ("7.msg", "7.MSG", "007.Msg"), from one
/// listing: a writer storing many messages lists once, not once per number.
std::unordered_set<int32_t> NetmailNumbersInUse(const std::string& directory);
