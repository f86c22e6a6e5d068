/*
 * Runs a Python SMTP server as a child process and reads back what it recorded. The constructor
 * turns the options into command-line flags and returns once the server has printed READY. From
 * then on the two sides share only a directory: the server is told to write under "mail" in it,
 * and the accessors read those files anew on each call, so they show what has been recorded so
 * far. PythonOnMail stands apart and runs a script over the bytes of a single message.
 */
#include "support/SmtpServer.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace fs = std::filesystem;

SmtpServer::SmtpServer(int lastOctet, SmtpServerOptions options) {
  // `lastOctet` counts only when no Host is given.
  address_ = options.Host.empty() ? "127.0.0." + std::to_string(lastOctet) : options.Host;
  char pattern[] = "/tmp/kestro-smtp-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;

  // The list goes to execv without a shell, so values with spaces, such as reply texts, need no
  // quoting. An option left at its default mostly adds no flag, which leaves the choice to the
  // script.
  std::vector<std::string> args{"/usr/bin/python3",
                                std::string(KESTRO_SOURCE_DIR) + "/tests/support/smtp_server.py",
                                "--host",
                                address_,
                                "--out",
                                directory_ + "/mail"};
  for (const std::string& r : options.RefuseRcpt) {
    args.push_back("--refuse-rcpt");
    args.push_back(r);
  }
  if (options.RefuseFrom) args.push_back("--refuse-from");
  if (options.RefuseData) args.push_back("--refuse-data");
  if (options.NoEightBitMime) args.push_back("--no-8bitmime");
  if (options.Pipelining) args.push_back("--pipelining");
  if (options.ConnectionsAMinute > 0) {
    args.insert(args.end(), {"--connections-a-minute", std::to_string(options.ConnectionsAMinute)});
  }
  if (options.RefuseEhlo) args.push_back("--refuse-ehlo");
  if (!options.FromReply.empty()) args.insert(args.end(), {"--from-reply", options.FromReply});
  for (const auto& [address, reply] : options.RcptReplies) {
    args.insert(args.end(), {"--rcpt-reply", address + "=" + reply});
  }
  if (!options.DataReply.empty()) args.insert(args.end(), {"--data-reply", options.DataReply});
  if (options.SizeLimit != 0) {
    args.insert(args.end(), {"--size-limit", std::to_string(options.SizeLimit)});
  }
  if (options.Port != 0) {
    args.push_back("--port");
    args.push_back(std::to_string(options.Port));
  }
  // The key is passed only along with a certificate; TlsKey alone has no effect.
  if (!options.TlsCert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.TlsCert, "--tls-key", options.TlsKey});
  }
  if (options.ImplicitTls) args.push_back("--implicit-tls");
  if (!options.AuthUser.empty()) {
    args.insert(args.end(),
                {"--auth-user", options.AuthUser, "--auth-password", options.AuthPassword});
  }
  if (options.AuthInClear) args.push_back("--auth-in-clear");
  // Tokens are passed only when a user is set, each behind a flag of its own.
  if (!options.OAuthUser.empty()) {
    args.insert(args.end(), {"--oauth-user", options.OAuthUser});
    for (const std::string& token : options.OAuthTokens)
      args.insert(args.end(), {"--oauth-token", token});
  }
  if (options.OAuthUnlisted) args.push_back("--oauth-unlisted");
  if (!options.AuthMechanisms.empty()) {
    args.insert(args.end(), {"--auth-mechanisms", options.AuthMechanisms});
  }

  // Blocks until the server prints a line or closes its output. A server that dies at once gives
  // an empty line, which counts as a failed start.
  const std::string line = StartAndReadFirstLine(args, pid_);
  if (line != "READY") {
    // The destructor does not run when the constructor throws, so the child has to be ended here.
    StopChild(pid_);
    throw std::runtime_error("SMTP server on " + address_ +
                             " did not start (is python3-aiosmtpd installed?)");
  }
}

SmtpServer::~SmtpServer() {
  // The server must be gone before its directory is removed, or it could still be writing there.
  StopChild(pid_);
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

std::vector<ReceivedMail> SmtpServer::Messages() const {
  std::vector<ReceivedMail> messages;
  // Messages are numbered from 1 and the first missing .env file ends the list: with 1.env and
  // 3.env present, only the first is returned.
  for (int n = 1;; ++n) {
    std::string base = directory_ + "/mail/" + std::to_string(n);
    if (!fs::exists(base + ".env")) break;
    ReceivedMail mail;
    std::string envelope = ReadWholeFile(base + ".env");
    size_t start = 0;
    bool first = true;
    // The first line is the sender and the others are recipients, so "a\nb\nc\n" gives MailFrom
    // "a" and RcptTo "b", "c". The sender is told by position, so an empty first line stays an
    // empty MailFrom. The final newline adds no empty recipient, because start then equals the
    // size.
    while (start < envelope.size()) {
      size_t end = envelope.find('\n', start);
      // Without a closing newline `end` is npos, and substr cuts the oversized length to the rest
      // of the text.
      std::string line = envelope.substr(start, end - start);
      if (first) {
        mail.MailFrom = line;
        first = false;
      } else {
        mail.RcptTo.push_back(line);
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
    mail.Data = ReadWholeFile(base + ".eml");
    mail.Helo = ReadWholeFile(base + ".helo");
    if (fs::exists(base + ".opt")) mail.MailOptions = ReadWholeFile(base + ".opt");
    if (fs::exists(base + ".tls")) mail.Tls = ReadWholeFile(base + ".tls");
    messages.push_back(std::move(mail));
  }
  return messages;
}

std::string SmtpServer::Logins() const {
  const std::string path = directory_ + "/mail/logins";
  return fs::exists(path) ? ReadWholeFile(path) : std::string();
}

std::string SmtpServer::Tokens() const {
  const std::string path = directory_ + "/mail/tokens";
  return fs::exists(path) ? ReadWholeFile(path) : std::string();
}

std::string SmtpServer::Commands() const {
  const std::string path = directory_ + "/mail/commands";
  return fs::exists(path) ? ReadWholeFile(path) : std::string();
}

std::string SmtpServer::Sessions() const {
  const std::string path = directory_ + "/mail/sessions";
  return fs::exists(path) ? ReadWholeFile(path) : std::string();
}

// `script` runs after the message has been parsed and can use `msg` and the imported modules. The
// result holds standard error as well, so a Python traceback appears in the returned text; the
// exit code is not looked at.
std::string PythonOnMail(const std::string& data, const std::string& script) {
  char pattern[] = "/tmp/kestro-mail-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  std::string dir = pattern;
  WriteWholeFile(dir + "/mail.eml", data);
  WriteWholeFile(dir + "/check.py",
                 "import email, email.policy, sys, base64, binascii\n"
                 "msg = email.message_from_bytes(open('mail.eml','rb').read(), "
                 "policy=email.policy.compat32)\n" +
                     script + "\n");
  // Run inside `dir`, because the script opens mail.eml by its relative name.
  RunResult result = RunShell(dir, "/usr/bin/python3 check.py");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result.Output;
}
