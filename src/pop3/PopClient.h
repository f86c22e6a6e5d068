#pragma once
// PopMode: every user's POP3 mailbox fetched into netmail.

#include <cstdint>
#include <string>

struct TUser;

/// One POP3 connection for one user (USER, PASS, STAT, LIST, RETR, DELE, QUIT).
/// POP is split at its last "@": the user name may itself be an e-mail address.
/// Each message goes through the work file "KESTRO.POP" to ConvertMessage. A
/// message the server lists as larger than PopMessageLimit() is left on the
/// server unread, and the poll goes on. In delete mode (POP Lastread below 0) a
/// message is marked for deletion only after its netmail was written, and an
/// unconfirmed QUIT is reported; a session whose replies can no longer be
/// followed ends without QUIT, so that nothing is deleted. In keep mode POP
/// Lastread moves to the server's count only when every new message became
/// netmail or was too large. Every failure is logged; the password never is.
void PollUser(TUser& user);

/// What CheckPopServer learnt.
struct PopCheckResult {
  std::string Host;         // the server, without brackets; empty when POP names none
  int Port = 0;             // its port (the default filled in)
  std::string TlsProtocol;  // "TLSv1.3" once logged in under TLS; else empty
};
/// The server check: connects, starts TLS (or STLS) and logs in with USER and
/// PASS exactly as PollUser would for `user`, then ends with QUIT; nothing is
/// listed, fetched or deleted, no file is written and `user` is unchanged.
/// True when the log-in was accepted. Failures are logged as PollUser logs
/// them; false without a line for a user PollUser skips silently (no POP or
/// no POP Password, an unknown POP Security).
bool CheckPopServer(TUser& user, PopCheckResult& result);

/// The part of POP after its last "@": a host name or address, an IPv6 address
/// in brackets, either followed by ":" and a port (1 to 65535); an IPv6 address
/// without brackets takes no port. False when the text is none of these.
bool SplitPopServer(const std::string& text, int defaultPort, std::string& host, int& port);

/// The POP3 port when POP names none (110); tests of scripted peers change it.
void SetPopPort(int port);
/// The same with POP Security=TLS (995).
void SetPopTlsPort(int port);
/// The most bytes one message may take (FetchMessageLimit), counted as stored: CR LF line
/// ends, leading dots single. A message listed as larger is not fetched; one
/// that turns out larger on the wire is cut off, and the connection is ended
/// without QUIT. Either stays on the server, with an error. Tests lower it.
void SetPopMessageLimit(int64_t bytes);
int64_t PopMessageLimit();
