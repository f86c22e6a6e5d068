/*
 * Starts a real Dovecot as a child process, with its configuration, users and mail all in one
 * temporary directory. The constructor returns only after the POP3 port has greeted, so a test can
 * connect at once. Tests add and inspect mail by working on the Maildir files directly, not
 * through the server. Readers call Settle first, which follows the server's log until the sessions
 * that logged in have ended. The mail belongs to a separate uid, so the test process needs the
 * right to change file owners.
 */
#include "support/DovecotServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "support/NodeDir.h"

namespace fs = std::filesystem;

namespace {

// Dovecot will not open mailboxes as root, so the mail processes run as a
// dedicated uid that owns the Maildirs (no passwd entry is needed for it).
constexpr int kMailUid = 64070;

// execl does not search PATH, so the binary has to be at exactly this place.
constexpr char kDovecotBinary[] = "/usr/sbin/dovecot";

/// Connects to address:port (IPv4 or IPv6); the socket, or -1.
int ConnectPop(const std::string& address, int port) {
  const bool six = address.find(':') != std::string::npos;
  int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Large enough and suitably aligned for either address family; the zeros also cover the fields
  // that are not set below.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (six) {
    auto* peer = reinterpret_cast<sockaddr_in6*>(&storage);
    peer->sin6_family = AF_INET6;
    peer->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address.c_str(), &peer->sin6_addr);
    length = sizeof *peer;
  } else {
    auto* peer = reinterpret_cast<sockaddr_in*>(&storage);
    peer->sin_family = AF_INET;
    peer->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &peer->sin_addr);
    length = sizeof *peer;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// True when a server on address:port sends a "+OK" greeting within a second.
bool Greets(const std::string& address, int port) {
  int fd = ConnectPop(address, port);
  if (fd < 0) return false;
  std::string greeting;
  pollfd waitFor{fd, POLLIN, 0};
  // The one-second limit applies to each wait, so a greeting that arrives in pieces may take
  // longer in total. A timeout, an error or a closed connection ends the loop with what has
  // arrived.
  while (greeting.find('\n') == std::string::npos && poll(&waitFor, 1, 1000) > 0) {
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    greeting.append(buffer, static_cast<size_t>(n));
  }
  // Ends the session in an orderly way. The size leaves out the terminating NUL, and MSG_NOSIGNAL
  // stops a server that has already closed from killing the test with SIGPIPE. No log-in takes
  // place, so Settle does not count this probe.
  const char quit[] = "QUIT\r\n";
  (void)!send(fd, quit, sizeof quit - 1, MSG_NOSIGNAL);
  close(fd);
  return greeting.rfind("+OK", 0) == 0;
}

// The recursive iterator does not yield the root itself, so that is changed separately first. The
// first failure throws and leaves the rest of the tree as it was.
void ChownTree(const fs::path& root) {
  if (chown(root.c_str(), kMailUid, kMailUid) != 0)
    throw std::runtime_error("chown " + root.string());
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (chown(entry.path().c_str(), kMailUid, kMailUid) != 0)
      throw std::runtime_error("chown " + entry.path().string());
  }
}

}  // namespace

namespace {

DovecotOptions PlainOn(int lastOctet) {
  DovecotOptions options;
  options.Address = "127.0.0." + std::to_string(lastOctet);
  return options;
}

}  // namespace

DovecotServer::DovecotServer(int lastOctet, std::vector<DovecotUser> users)
    : DovecotServer(PlainOn(lastOctet), std::move(users)) {}

// The files must be complete before the fork, because Dovecot reads them as it starts. If the
// start fails, this constructor has to stop the child and remove the directory itself: no
// destructor runs for an object whose constructor threw.
DovecotServer::DovecotServer(const DovecotOptions& options, std::vector<DovecotUser> users) {
  address_ = options.Address;
  port_ = options.Port;
  std::string instance;
  for (char c : address_ + "-" + std::to_string(port_)) instance += std::isalnum(c) ? c : '-';
  std::string tls = "ssl = no\n";
  std::string tlsListener;
  // Without a certificate TLS stays off and TlsPort has no effect. The "<" in front of the paths
  // tells Dovecot to take the value from the file's contents.
  if (!options.Cert.empty()) {
    tls =
        "ssl = required\n"
        "ssl_cert = <" +
        options.Cert + "\nssl_key = <" + options.Key + "\nssl_min_protocol = TLSv1.2\n";
    if (options.TlsPort != 0)
      tlsListener = "  inet_listener pop3s {\n    port = " + std::to_string(options.TlsPort) +
                    "\n    ssl = yes\n  }\n";
  }
  std::string protocols = "pop3";
  std::string imapService;
  // IMAP is enabled only when at least one of its ports is given; otherwise the server speaks POP3
  // alone.
  if (options.ImapPort != 0 || options.ImapTlsPort != 0) {
    protocols += " imap";
    imapService = "service imap-login {\n";
    if (options.ImapPort != 0)
      imapService +=
          "  inet_listener imap {\n    port = " + std::to_string(options.ImapPort) + "\n  }\n";
    if (options.ImapTlsPort != 0)
      imapService += "  inet_listener imaps {\n    port = " + std::to_string(options.ImapTlsPort) +
                     "\n    ssl = yes\n  }\n";
    imapService += "}\n";
    // Left out when empty, so that the server announces its own capabilities.
    if (!options.ImapCapability.empty())
      imapService += "protocol imap {\n  imap_capability = " + options.ImapCapability + "\n}\n";
  }
  char pattern[] = "/tmp/kestro-dovecot-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  // The auth process runs as the dovecot user and reads the passwd-file in here;
  // a private (0700) directory would make every log-in fail.
  fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(directory_ + "/run");
  fs::create_directories(directory_ + "/state");

  std::string passwd;
  for (const DovecotUser& user : users) {
    // User "a" with password "b" gives "a:{PLAIN}b::::::". The empty fields leave uid, gid and
    // home to the mail_uid, mail_gid and mail_home settings below. Colons separate the fields, so
    // a name containing one would be split.
    passwd += user.Name + ":{PLAIN}" + user.Password + "::::::\n";
    for (const char* sub : {"new", "cur", "tmp"})
      fs::create_directories(MaildirOf(user.Name) + "/" + sub);
  }
  fs::create_directories(directory_ + "/home");
  // Runs after the user loop so that it covers each new Maildir. Only the home tree changes owner;
  // the run and state directories stay with the user that starts the server.
  ChownTree(directory_ + "/home");
  WriteWholeFile(directory_ + "/passwd", passwd);

  // The oauth2 passdb for XOAUTH2 and OAUTHBEARER, beside the passwd-file
  // for PLAIN and LOGIN.
  std::string mechanisms = "auth_mechanisms = plain login\n";
  std::string oauth2Passdb;
  std::string passwordMechanisms;
  // Each passdb is limited to its own mechanisms, so a password is never sent to the introspection
  // URL as a token, and a token is not looked up in the passwd-file.
  if (!options.OAuth2Url.empty()) {
    mechanisms = "auth_mechanisms = plain login xoauth2 oauthbearer\n";
    WriteWholeFile(directory_ + "/oauth2.conf.ext",
                   "introspection_mode = post\n"
                   "introspection_url = " +
                       options.OAuth2Url +
                       "\n"
                       "force_introspection = yes\n"
                       "username_attribute = username\n"
                       "username_format = %u\n"
                       "active_attribute = active\n"
                       "active_value = true\n");
    oauth2Passdb =
        "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + directory_ +
        "/oauth2.conf.ext\n}\n";
    passwordMechanisms = "  mechanisms = plain login\n";
  }

  const std::string uid = std::to_string(kMailUid);
  // Other methods depend on some of these settings. mail_home and mail_location must give the same
  // path as MaildirOf, and log_path is the file that Log and Settle read. With auth_failure_delay
  // at 0, a test of a wrong password gets its answer without a pause.
  WriteWholeFile(directory_ + "/dovecot.conf",
                 "base_dir = " + directory_ +
                     "/run\n"
                     "state_dir = " +
                     directory_ +
                     "/state\n"
                     "instance_name = kestro-" +
                     instance +
                     "\n"
                     "log_path = " +
                     directory_ +
                     "/dovecot.log\n"
                     "protocols = " +
                     protocols +
                     "\n"
                     "listen = " +
                     address_ + "\n" + tls + "disable_plaintext_auth = no\n" + mechanisms +
                     "auth_failure_delay = 0\n"
                     "first_valid_uid = 1\n"
                     "first_valid_gid = 1\n"
                     "mail_uid = " +
                     uid +
                     "\n"
                     "mail_gid = " +
                     uid +
                     "\n"
                     "mail_home = " +
                     directory_ +
                     "/home/%u\n"
                     "mail_location = maildir:~/Maildir\n" +
                     oauth2Passdb +
                     "passdb {\n"
                     "  driver = passwd-file\n" +
                     passwordMechanisms + "  args = scheme=PLAIN " + directory_ +
                     "/passwd\n"
                     "}\n"
                     "userdb {\n"
                     "  driver = passwd-file\n"
                     "  args = " +
                     directory_ +
                     "/passwd\n"
                     "}\n"
                     "service pop3-login {\n"
                     "  inet_listener pop3 {\n"
                     "    port = " +
                     std::to_string(port_) +
                     "\n"
                     "  }\n" +
                     tlsListener + "}\n" + imapService);

  const std::string config = directory_ + "/dovecot.conf";
  const std::string console = directory_ + "/console.txt";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In the foreground, with its own output file: a daemon that kept the test's
    // standard output open would hold up whoever reads it.
    int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(127);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // Drops the descriptors inherited from the test, and also in and out, which live on as
    // descriptors 0 to 2. Otherwise Dovecot would hold the test's sockets and pipes open.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // With -F the master stays in this very process, so pid_ remains the right target for the
    // signal and the wait in Stop.
    execl(kDovecotBinary, "dovecot", "-F", "-c", config.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit skips the exit handlers and buffered output copied from
    // the parent; the parent notices the end through waitpid.
    _exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Greets(address_, port_)) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child is running. A return of pid_ means it has
    // ended and been reaped, so pid_ is cleared to keep that number from being signalled later.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Both files are read before the directory goes. The console file holds whatever Dovecot
      // printed outside its log, such as a complaint about the configuration.
      std::string why = Log() + ReadWholeFile(console);
      fs::remove_all(directory_);
      throw std::runtime_error("Dovecot on " + address_ +
                               " ended at start (is dovecot-pop3d "
                               "installed, and port 110 free?): " +
                               why);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::string why = Log() + ReadWholeFile(console);
      // The child is still running here, so it must end before its directory is removed.
      Stop();
      fs::remove_all(directory_);
      throw std::runtime_error("Dovecot on " + address_ + " did not greet: " + why);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

DovecotServer::~DovecotServer() {
  // The server has to end first, or it could still be writing into the directory during the
  // removal.
  Stop();
  std::error_code ignored;
  if (!std::getenv("KESTRO_KEEP_TEST_DIRS")) fs::remove_all(directory_, ignored);
}

void DovecotServer::Stop() {
  // Makes a second call harmless. It also matters for kill, which takes 0 and -1 to mean a whole
  // group of processes instead of one.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The master's children close the listening socket a moment after it ends; a
  // following test on the same address must find the port free.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Success is a refused connection. If the port still answers after five seconds, the method
  // returns without an error.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ConnectPop(address_, port_);
    if (fd < 0) break;
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Builds the path that the server derives from mail_home and mail_location, so the two must change
// together.
std::string DovecotServer::MaildirOf(const std::string& user) const {
  return directory_ + "/home/" + user + "/Maildir";
}

void DovecotServer::Deliver(const std::string& user, const std::string& text) {
  // One counter serves all users, so names stay unique and rising across mailboxes. The first
  // message is named "1000000001.M1P", then the process id and ".kestro".
  ++delivered_;
  // Maildir names begin with the delivery time; a made-up, rising time keeps
  // the server's numbering in delivery order.
  const std::string name = std::to_string(1000000000 + delivered_) + ".M" +
                           std::to_string(delivered_) + "P" + std::to_string(getpid()) + ".kestro";
  // Written in tmp and then renamed into new, so the server never sees a half-written message. The
  // owner is changed before the rename because the mail process must be able to handle the file as
  // soon as it appears.
  const std::string temporary = MaildirOf(user) + "/tmp/" + name;
  WriteWholeFile(temporary, text);
  if (chown(temporary.c_str(), kMailUid, kMailUid) != 0)
    throw std::runtime_error("chown " + temporary);
  fs::rename(temporary, MaildirOf(user) + "/new/" + name);
}

// Counts over the whole log since the start, so sessions need not be matched one by one: two
// log-ins and one end means one session is still open. After ten seconds it returns without an
// error, even if sessions remain open.
void DovecotServer::Settle() const {
  // A client may close right after its QUIT; the server commits the deletions
  // a moment later. A session that logged in has ended when its mail process
  // has logged the disconnection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = Log();
    size_t logins = 0;
    size_t ends = 0;
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      // The last line may not have its newline yet; it is examined as it stands.
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      if (line.find("-login: Info: Login: ") != std::string::npos) ++logins;
      if ((line.find(" pop3(") != std::string::npos || line.find(" imap(") != std::string::npos) &&
          (line.find(": Info: Disconnected") != std::string::npos ||
           line.find(": Info: Logged out") != std::string::npos))
        ++ends;
      start = end + 1;
    }
    if (ends >= logins) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<fs::path> DovecotServer::MessageFiles(const std::string& user,
                                                  const std::string& folder) const {
  Settle();
  std::vector<fs::path> files;
  // "INBOX", in exactly this spelling, is the Maildir root. Other folders are dotted directories
  // beside new and cur, so "Sent" is at "Maildir/.Sent".
  const std::string root = MaildirOf(user) + (folder == "INBOX" ? "" : "/." + folder);
  for (const char* sub : {"/new", "/cur"}) {
    // A folder that does not exist therefore gives an empty list, not an exception.
    if (!fs::is_directory(root + sub)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(root + sub))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // In the order the server stored them: a Maildir name starts with the
  // seconds and ".M" with the microseconds, whose digits vary in number, so
  // both are compared as numbers ("1.M99999" comes before "1.M100000").
  auto storedAt = [](const fs::path& file) {
    const std::string name = file.filename().string();
    unsigned long long seconds = 0;
    unsigned long long micros = 0;
    size_t at = 0;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
      seconds = seconds * 10 + static_cast<unsigned>(name[at++] - '0');
    if (name.compare(at, 2, ".M") == 0) {
      at += 2;
      while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
        micros = micros * 10 + static_cast<unsigned>(name[at++] - '0');
    }
    // "1000000001.M1P77.kestro" gives 1000000001, 1 and the name. The name settles ties, and a
    // name without ".M" counts as 0 microseconds. Only the leading digits matter first, so flags
    // added at the end of a name do not change the order.
    return std::make_tuple(seconds, micros, name);
  };
  std::sort(files.begin(), files.end(),
            [&](const fs::path& a, const fs::path& b) { return storedAt(a) < storedAt(b); });
  return files;
}

std::vector<std::string> DovecotServer::Messages(const std::string& user) const {
  const std::vector<fs::path> files = MessageFiles(user);
  std::vector<std::string> texts;
  for (const fs::path& file : files) texts.push_back(ReadWholeFile(file.string()));
  return texts;
}

int DovecotServer::MessageCount(const std::string& user) const {
  return static_cast<int>(Messages(user).size());
}

void DovecotServer::Remove(const std::string& user, int number) {
  // Numbers start at 1 and follow the order of Messages. The list is read anew each time, so after
  // removing message 1 the former message 2 is number 1.
  const std::vector<fs::path> files = MessageFiles(user);
  if (number < 1 || number > static_cast<int>(files.size()))
    throw std::runtime_error("no message " + std::to_string(number) + " for " + user);
  fs::remove(files[static_cast<size_t>(number - 1)]);
}

void DovecotServer::CreateFolder(const std::string& user, const std::string& folder) {
  const std::string root = MaildirOf(user) + "/." + folder;
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(root + "/" + sub);
  // The new directories belong to the test's user, and the mail process could not write to them
  // without this.
  ChownTree(root);
}

void DovecotServer::RemoveFolder(const std::string& user, const std::string& folder) {
  // Waits for open sessions first, so none is still using the folder. Removing a folder that does
  // not exist is not an error.
  Settle();
  fs::remove_all(MaildirOf(user) + "/." + folder);
}

std::vector<std::string> DovecotServer::MessagesIn(const std::string& user,
                                                   const std::string& folder) const {
  std::vector<std::string> texts;
  for (const fs::path& file : MessageFiles(user, folder))
    texts.push_back(ReadWholeFile(file.string()));
  return texts;
}

void DovecotServer::RebuildInbox(const std::string& user) {
  Settle();
  // Without its UID list and index the server numbers the folder afresh, under
  // the next UIDVALIDITY of the mailbox root.
  for (const fs::directory_entry& entry : fs::directory_iterator(MaildirOf(user))) {
    const std::string name = entry.path().filename().string();
    // The prefixes also catch companions such as "dovecot.index.log" and "dovecot.index.cache". A
    // "dovecot-uidvalidity" file matches neither and stays, as do the messages themselves.
    if (name.rfind("dovecot-uidlist", 0) == 0 || name.rfind("dovecot.index", 0) == 0)
      fs::remove(entry.path());
  }
}

std::string DovecotServer::Log() const {
  return ReadWholeFile(directory_ + "/dovecot.log");
}
