#pragma once
// Postfix's smtp-sink, a second real SMTP server independent of aiosmtpd, on
// 127.0.0.N:25. It is unpacked from the Debian package into the build directory
// on first use (scripts/fetch-smtp-sink.sh); tests skip when that is impossible.

#include <string>
#include <vector>

class PostfixSink {
 public:
  /// Starts smtp-sink on 127.0.0.<lastOctet>:25 with `options` (e.g. {"-Q", "."}),
  /// dumping every message to a file. Check Available() first.
  PostfixSink(int lastOctet, std::vector<std::string> options = {});
  ~PostfixSink();  // stops it (SIGTERM to its pid) and removes its directory
  PostfixSink(const PostfixSink&) = delete;
  PostfixSink& operator=(const PostfixSink&) = delete;

  bool Available() const { return pid_ > 0; }
  const std::string& Address() const { return address_; }
  /// The dump file: for each message its X-Mail-Args / X-Rcpt-Args records, a
  /// Received header and the message as received, with LF line ends.
  std::string Dump() const;

 private:
  std::string address_;
  std::string directory_;
  int pid_ = -1;
};
