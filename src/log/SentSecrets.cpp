// Blanking the secrets a client sent out of the server replies it logs.
#include "log/SentSecrets.h"

#include <algorithm>
#include <string>

namespace {

// A shorter tail than this that happens to begin a secret tells nothing about
// it, and blanking it would only garble ordinary replies.
constexpr size_t kShortestTail = 4;

}  // namespace

void SentSecrets::Add(const std::string& secret) {
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end())
    return;
  secrets_.push_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string SentSecrets::Blank(std::string text) const {
  const std::string blank = kBlank;
  for (const std::string& secret : secrets_) {
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), blank);
      at += blank.size();
    }
  }
  // A line cut off in the middle of a secret.
  for (const std::string& secret : secrets_) {
    const size_t shortest = std::min(kShortestTail, secret.size());
    for (size_t length = std::min(secret.size() - 1, text.size()); length >= shortest; --length) {
      if (text.compare(text.size() - length, length, secret, 0, length) == 0) {
        text.replace(text.size() - length, length, blank);
        break;
      }
    }
  }
  return text;
}
