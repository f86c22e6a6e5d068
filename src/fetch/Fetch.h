#pragma once
// What the POP3 and the IMAP client share: the fetch pass over the users, the
// bounds on what a server may send, and TLS on a mail server's connection.

#include <cstdint>
#include <memory>
#include <string>

class TSocket;
class TTlsStream;
struct TUser;

/// The whole fetch pass over UserList, in list order: POP3 for a user with
/// POP, IMAP for one with IMAP; a user with both is skipped with an error. A
/// failure with one user never stops the pass. Appends the path separator to
/// NetmailPath for the rest of the run.
void CheckMailboxes();

/// A fetched message must keep arriving at this rate on average, over windows
/// of twice the socket time-out: a server trickling bytes just often enough to
/// beat each time-out would otherwise hold the run for days.
constexpr int64_t kMinBytesPerSecond = 1024;

/// How long a connection to the port of TLS from the first byte, made without
/// it, waits for the greeting. A server there says nothing until the client's
/// handshake, so the full socket time-out would be spent before the failure.
constexpr int kTlsPortGreetingWait = 5000;

/// The most bytes one fetched message may take (256 MiB), whatever the
/// protocol. Tests lower it.
void SetFetchMessageLimit(int64_t bytes);
int64_t FetchMessageLimit();

/// TLS on the connected socket of a mail server, verified as TLS Verify and
/// TLS CA File say; null (with the cause logged in one line, and `hint`
/// after it) when it cannot be made. `kind` names the server in those lines
/// ("pop", "imap"); `server` is the server as written in KESTRO.INI.
std::unique_ptr<TTlsStream> StartServerTls(TSocket& socket, const std::string& host, int port,
                                           const std::string& server, const std::string& kind,
                                           const std::string& hint = "");
