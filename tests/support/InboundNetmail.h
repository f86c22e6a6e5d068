#pragma once
// Reading back what the inbound pass wrote: stored messages through the
// project's own header reader, and mailbox indexes built the way the local mail
// program builds them. Also the gateway most inbound tests work for.

#include <cstdint>
#include <string>
#include <vector>

#include "fido/MsgHeader.h"

class NodeDir;
struct TUser;

struct StoredNetmail {
  bool Ok = false;  // at least a whole header was there
  MsgHeader Header;
  std::string Text;  // everything after the header, the closing NUL included
};

StoredNetmail ReadNetmail(const std::string& path);
/// The "*.msg" names of `directory` (any case), sorted by message number.
std::vector<std::string> NetmailNames(const std::string& directory);
/// A mailbox.idx listing `paths`; `count` defaults to their number. Bytes 0-3
/// and 8-11 are filled with recognisable values.
std::string MailboxIndex(const std::vector<std::string>& paths, int32_t count = -1);

/// The gateway 2:5020/1 with its netmail directory "netmail/", made in `dir`.
void SetUpGateway(const NodeDir& dir);
/// Its user John Smith, john@example.org, at 2:5020/100.
TUser JohnSmith();
