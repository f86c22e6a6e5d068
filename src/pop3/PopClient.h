#pragma once
// PopMode: every user's POP3 mailbox fetched into netmail.

#include <cstdint>

struct TUser;

/// The whole POP3 pass over UserList, in list order; a failure with one user
/// never stops it. Appends the path separator to NetmailPath for the rest of
/// the run. The counters are written back by the driver afterwards.
void CheckPopMailboxes();
/// One POP3 connection for one user (USER, PASS, STAT, RETR, DELE, QUIT). POP
/// is split at its last "@": the user name may itself be an e-mail address. Each
/// message goes through the work file "KESTRO.POP" to ConvertMessage. In delete
/// mode (POP Lastread below 0) a message is deleted from the server only after
/// its netmail was written; in keep mode POP Lastread moves to the server's
/// count only when every new message became netmail. Every failure is logged;
/// the password never is.
void PollUser(TUser& user);

/// The POP3 port (110); tests of scripted peers may change it.
void SetPopPort(int port);
/// The most bytes one message may take on the wire (256 MiB): a larger one is
/// left on the server, with an error, and the connection is ended. Tests lower
/// it.
void SetPopMessageLimit(int64_t bytes);
int64_t PopMessageLimit();
