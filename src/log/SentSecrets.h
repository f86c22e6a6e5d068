#pragma once
// The secrets a client sent on one connection, kept so that they never reach
// the log or the console in a server's reply.

#include <string>
#include <vector>

/// The password and every encoded form of it that went over one connection
/// (the AUTH PLAIN blob, the base64 of the password for AUTH LOGIN). Some
/// servers quote the command they refuse ("-ERR failed for: PASS pop-PW-88"),
/// so every reply is passed through Blank before it is logged or shown.
class SentSecrets {
 public:
  /// The text that stands for a secret in a blanked reply.
  static constexpr const char* kBlank = "********";

  /// Notes `secret` (the exact bytes as sent); an empty one is ignored.
  void Add(const std::string& secret);
  /// `text` with every occurrence of a noted secret replaced by kBlank, the
  /// longest secret first, so that a blob holding a shorter secret goes whole.
  /// A line cut to a bound may end in the first part of a secret: a tail of
  /// `text` that begins a secret (four characters or more of it, or the whole
  /// secret when it is shorter) is blanked as well.
  std::string Blank(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};
