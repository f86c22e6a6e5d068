// The fetch pass and the pieces both mail clients use.
#include "fetch/Fetch.h"

#include <memory>
#include <string>

#include "config/Config.h"
#include "imap/ImapClient.h"
#include "log/Logger.h"
#include "net/TSocket.h"
#include "platform/Platform.h"
#include "pop3/PopClient.h"
#include "tls/TTlsStream.h"

namespace {

// The most one message may take. Mail providers refuse messages far smaller
// (25 to 150 MB): a message listed larger is left where it is, and one that
// grows beyond it on the wire is taken for a server streaming without end.
int64_t messageLimit = int64_t{256} * 1024 * 1024;

}  // namespace

void SetFetchMessageLimit(int64_t bytes) {
  messageLimit = bytes;
}

int64_t FetchMessageLimit() {
  return messageLimit;
}

std::unique_ptr<TTlsStream> StartServerTls(TSocket& socket, const std::string& host, int port,
                                           const std::string& server, const std::string& kind,
                                           const std::string& hint) {
  if (!TlsVerify)
    WriteLog("WARNING: The certificate of " + kind + " server " + server +
             " is not checked (TLS Verify=No), the server is not proven");
  auto tls = std::make_unique<TTlsStream>(socket);
  TlsOptions options;
  options.Verify = TlsVerify;
  options.CaFile = TlsCaFile;
  if (!tls->Handshake(host, port, options)) {
    WriteLog("ERROR: No secure connection to " + kind + " server " + server + ": " + tls->Error +
             (hint.empty() ? "" : "; " + hint));
    return nullptr;
  }
  return tls;
}

void CheckMailboxes() {
  NetmailPath = platform::WithTrailingSeparator(NetmailPath);
  bool pop = false;
  bool imap = false;
  for (const std::unique_ptr<TUser>& user : UserList) {
    pop = pop || !user->Pop.empty();
    imap = imap || !user->Imap.Account.empty();
  }
  // Without IMAP users the pass reads as it always has.
  WriteLog(!imap  ? "Checking POP3 mailboxes"
           : !pop ? "Checking IMAP mailboxes"
                  : "Checking POP3 and IMAP mailboxes");
  for (const std::unique_ptr<TUser>& user : UserList) {
    if (user->Imap.Account.empty()) {
      PollUser(*user);
    } else if (!user->Pop.empty()) {
      // Two protocols on one user's mail would fetch it twice or race each
      // other's deletions.
      WriteLog("ERROR: " + user->Name + "(" + user->Address +
               ") has both POP and IMAP, neither mailbox is checked");
    } else {
      PollImapUser(*user);
    }
  }
}
