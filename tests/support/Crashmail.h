#pragma once
// Debian's crashmail, the FidoNet tosser that shares a node's netmail directory
// with the gateway, run for real: each CrashmailNode is one FidoNet system with
// its own private configuration, inbound, outbound and BAD area in a temporary
// directory, and a *.msg netmail area that may be the gateway's.
//
// crashwrite makes packets, `crashmail TOSS` stores their netmail as *.msg,
// `crashmail SCAN` packs the *.msg netmail it has not sent yet into the
// outbound, and crashlistout lists that outbound. A test carries the packets
// from one node's outbound to another's inbound, as the mailers would.

#include <cstdint>
#include <string>
#include <vector>

#include "fido/MsgHeader.h"
#include "support/RunKestro.h"

/// One netmail for crashwrite. Addresses are zone:net/node[.point].
struct CrashNetmail {
  std::string FromName;
  std::string FromAddr;
  std::string ToName;
  std::string ToAddr;
  std::string Subject;
  std::string Text;  // lines separated by "\n"; crashwrite stores them CR-ended
};

class CrashmailNode {
 public:
  /// A node with address `aka` whose netmail area is the existing directory
  /// `netmailDir` (absolute). Netmail for other addresses is routed straight to
  /// its destination. `extraLines` are added to the configuration as written
  /// (switches such as "ALLOWKILLSENT" or "MSG_HIGHWATER").
  CrashmailNode(const std::string& aka, const std::string& netmailDir,
                const std::vector<std::string>& extraLines = {});
  /// The same node with its netmail area in JAM format, as the base path
  /// `netmailDir` + "/netmail" (files netmail.jhr, .jdt, .jdx, .jlr).
  static CrashmailNode WithJamNetmail(const std::string& aka, const std::string& netmailDir);
  ~CrashmailNode();  // removes the private directory, never the netmail area
  CrashmailNode(const CrashmailNode&) = delete;
  CrashmailNode& operator=(const CrashmailNode&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string InboundDir() const { return dir_ + "/inbound"; }
  std::string OutboundDir() const { return dir_ + "/outbound"; }
  const std::string& NetmailDir() const { return netmailDir_; }

  /// crashwrite: one packet holding `message`, written into the inbound.
  RunResult Write(const CrashNetmail& message) const;
  /// crashmail TOSS: the packets of the inbound into the message areas.
  RunResult Toss() const;
  /// crashmail SCAN: unsent netmail of the netmail area into the outbound.
  RunResult Scan() const;
  /// crashlistout with its zone: the outbound as crashmail's own tool shows it.
  RunResult ListOutbound() const;
  /// The packets waiting in the outbound (paths relative to it: "139c0007.out",
  /// "139c0001.pnt/00000003.out"), sorted.
  std::vector<std::string> OutboundPackets() const;
  /// Moves every outbound packet into `other`'s inbound, as a mailer session
  /// would; the number of packets moved.
  int DeliverTo(const CrashmailNode& other) const;
  /// The log crashmail keeps for this node.
  std::string Log() const;

 private:
  CrashmailNode(const std::string& aka, const std::string& netmailDir,
                const std::vector<std::string>& extraLines, bool jam);
  RunResult Run(const std::string& arguments) const;
  std::string dir_;
  std::string netmailDir_;
  std::string zone_;
};

/// A stored message as found in a netmail directory.
struct StoredMessage {
  MsgHeader Header;
  std::string Text;  // the bytes after the header, up to the first NUL
  bool EndsWithNul = false;
  /// The lines of `Text` as FidoNet software reads them: a line ends at CR and
  /// a LF is ignored. A last line without a CR counts too.
  std::vector<std::string> Lines() const;
  /// The kludge lines without their 0x01 byte, in order.
  std::vector<std::string> Kludges() const;
  /// The kludge value for `keyword` ("INTL", "MSGID:"...), or "" when absent.
  std::string Kludge(const std::string& keyword) const;
  /// The lines that are not kludges.
  std::vector<std::string> Body() const;
};

StoredMessage ReadStoredMessage(const std::string& path);
/// The DateWritten of every message header in a JAM base (`basePath` + ".jhr"):
/// the date the message carries, as local time in seconds since 1970.
std::vector<uint32_t> JamDatesWritten(const std::string& basePath);
/// The "*.msg" files of `directory` (any letter case), by message number.
std::vector<std::string> StoredMessageFiles(const std::string& directory);
/// Quotes `text` for /bin/sh.
std::string ShellQuote(const std::string& text);
