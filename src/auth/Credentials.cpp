#include "auth/Credentials.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "codec/TMimeCoder.h"
#include "platform/Command.h"

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

bool ParseAuthMechanism(std::string_view text, AuthMechanism& mechanism) {
  if (text.empty() || EqualsNoCase(text, "Password")) {
    mechanism = AuthMechanism::Password;
  } else if (EqualsNoCase(text, "XOAUTH2")) {
    mechanism = AuthMechanism::XOAuth2;
  } else if (EqualsNoCase(text, "OAUTHBEARER")) {
    mechanism = AuthMechanism::OAuthBearer;
  } else {
    return false;
  }
  return true;
}

const char* AuthMechanismName(AuthMechanism mechanism) {
  switch (mechanism) {
    case AuthMechanism::XOAuth2:
      return "XOAUTH2";
    case AuthMechanism::OAuthBearer:
      return "OAUTHBEARER";
    case AuthMechanism::Password:
      break;
  }
  return "";
}

std::string XOAuth2Response(std::string_view login, std::string_view token) {
  std::string out = "user=";
  out += login;
  out +=
      "\x01"
      "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

std::string OAuthBearerResponse(std::string_view login, std::string_view host, int port,
                                std::string_view token) {
  // The authzid of the GS2 header is a saslname: "," and "=" must be escaped.
  std::string out = "n,a=";
  for (char c : login) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  out +=
      ",\x01"
      "host=";
  out += host;
  out +=
      "\x01"
      "port=";
  out += std::to_string(port);
  out +=
      "\x01"
      "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

std::string SaslOAuthResponse(AuthMechanism mechanism, std::string_view login,
                              std::string_view host, int port, std::string_view token) {
  const std::string bytes = mechanism == AuthMechanism::OAuthBearer
                                ? OAuthBearerResponse(login, host, port, token)
                                : XOAuth2Response(login, token);
  return EncodeBase64(bytes);
}

AccountSecret::AccountSecret(std::string password, std::string command, std::string keyName,
                             std::string owner)
    : password_(std::move(password)),
      command_(std::move(command)),
      keyName_(std::move(keyName)),
      owner_(std::move(owner)) {}

bool AccountSecret::Get(std::string& secret, std::string& error) {
  if (command_.empty()) {
    secret = password_;
    return true;
  }
  if (!failure_.empty()) {
    error = failure_;
    return false;
  }
  if (!fetched_) return Run(secret, error);
  secret = cached_;
  return true;
}

bool AccountSecret::Renew(std::string& secret, std::string& error) {
  if (command_.empty() || renewed_) {
    error = "ERROR: `" + keyName_ + "'" + (owner_.empty() ? "" : " of " + owner_) +
            (command_.empty() ? " is not set" : " was run once more already") +
            ", no new secret to try, the mail stays";
    return false;
  }
  renewed_ = true;
  return Run(secret, error);
}

bool AccountSecret::Run(std::string& secret, std::string& error) {
  ++runs_;
  std::string line;
  std::string reason;
  if (!platform::FirstLineOfCommand(command_, line, reason)) {
    // The reason never quotes the output: it may hold the secret.
    failure_ = "ERROR: `" + keyName_ + "'" + (owner_.empty() ? "" : " of " + owner_) + " failed (" +
               reason + "), the mail stays";
    error = failure_;
    cached_.clear();
    fetched_ = false;
    return false;
  }
  cached_ = line;
  fetched_ = true;
  secret = cached_;
  return true;
}

namespace {

std::map<std::string, std::shared_ptr<AccountSecret>>& Accounts() {
  static std::map<std::string, std::shared_ptr<AccountSecret>> accounts;
  return accounts;
}

}  // namespace

std::shared_ptr<AccountSecret> RunAccountSecret(const std::string& account,
                                                const std::string& password,
                                                const std::string& command,
                                                const std::string& keyName,
                                                const std::string& owner) {
  auto& accounts = Accounts();
  const std::string key = account + '\n' + command + '\n' + password;
  auto found = accounts.find(key);
  if (found != accounts.end()) return found->second;
  auto secret = std::make_shared<AccountSecret>(password, command, keyName, owner);
  accounts.emplace(key, secret);
  return secret;
}

void ForgetAccountSecrets() {
  Accounts().clear();
}
