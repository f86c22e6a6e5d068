#pragma once
// The IMAP client of the fetch pass: one connection per user, the new
// messages of one folder fetched into netmail, then kept, deleted or moved.

#include <cstdint>
#include <string>

struct TUser;

/// One IMAP session for `user` ([User N] IMAP, split at its last "@"): log-in,
/// SELECT of IMAP Folder, one listing of the UIDs and sizes, then the new
/// messages in batches, each batch in one UID FETCH whose literals go to the
/// work file "KESTRO.IMP" and on to ConvertMessage. A message is deleted or
/// moved only once its netmail is stored for good; in keep mode the UIDs of
/// the stored ones (and the folder's UIDVALIDITY) are kept in KESTRO.UID, so
/// that each is fetched once. A message larger than FetchMessageLimit() is
/// left on the server. A session whose responses can no longer be followed is
/// closed at once: nothing more is deleted, moved or expunged. Every failure
/// is logged; the password never is.
void PollImapUser(TUser& user);

/// What CheckImapServer learnt.
struct ImapCheckResult {
  std::string Host;         // the server, without brackets; empty when IMAP names none
  int Port = 0;             // its port (the default filled in)
  std::string TlsProtocol;  // "TLSv1.3" once logged in under TLS; else empty
  bool LoggedIn = false;
};
/// The server check: connects, secures and logs in exactly as PollImapUser
/// would, then checks that IMAP Folder (and with IMAP After=Move, its folder)
/// exists, and logs out; nothing is fetched, changed or written. True when all
/// of that passed. Failures are logged as PollImapUser logs them.
bool CheckImapServer(TUser& user, ImapCheckResult& result);

/// The IMAP port when IMAP names none (143); tests of scripted peers change it.
void SetImapPort(int port);
/// The same with IMAP Security=TLS (993).
void SetImapTlsPort(int port);
