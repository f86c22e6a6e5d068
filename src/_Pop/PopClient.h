#pragma once
// PopMode: every user's POP3 mailbox fetched into netmail.

struct TUser;

/// The whole POP3 pass over UserList. Appends the path separator to NetmailPath.
void CheckPopMailboxes();
/// One POP3 connection for one user.
void PollUser(TUser& user);

/// The POP3 port; tests of scripted peers may change it.
void SetPopPort(int port);
