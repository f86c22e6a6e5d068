#pragma once
// Netmail for the outbound tests: stored messages in the FTS-0001 layout as the
// node's FidoNet software writes them, and a KESTRO.INI around them.

#include <cstdint>
#include <string>
#include <vector>

#include "fido/MsgHeader.h"

/// A header from `from` at 2:5020/100 (point `origPoint`) to `to`, dated
/// "07 Mar 97  14:22:05".
MsgHeader OutboundHeader(const std::string& from, const std::string& to,
                         const std::string& subject = "Hello", uint16_t attribute = 0,
                         uint16_t origPoint = 0);
/// The stored message: the 190 header bytes, the text and the closing NUL.
std::string NetmailBytes(const MsgHeader& header, const std::string& text);

struct OutboundUser {
  std::string Name;
  std::string Address;
  std::string EMail;
  std::string Extra;  // more "Key=Value" lines of the section, CR LF separated
};

/// KESTRO.INI for gateway 2:5020/1, netmail directory "netmail", the SMTP
/// server `smtp` and the given users; `general` adds lines to [General] and
/// `tail` sections at the end.
std::string OutboundIni(const std::string& smtp, const std::vector<OutboundUser>& users,
                        const std::string& general = "", const std::string& tail = "");
