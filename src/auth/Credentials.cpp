#include "auth/Credentials.h"

#include <cctype>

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

AccountSecret::AccountSecret(std::string password, std::string command, std::string keyName)
    : password_(std::move(password)), command_(std::move(command)), keyName_(std::move(keyName)) {}

bool AccountSecret::Get(std::string& secret, std::string& error) {
  if (command_.empty()) {
    secret = password_;
    return true;
  }
  if (!fetched_) return Renew(secret, error);
  secret = cached_;
  return true;
}

bool AccountSecret::Renew(std::string& secret, std::string& error) {
  if (command_.empty()) {
    error = "no " + keyName_ + " to renew the secret with";
    return false;
  }
  // The command runner lands with the password commands; until then a
  // command is a setup failure, never an empty password.
  fetched_ = false;
  error = "ERROR: " + keyName_ + " cannot be run yet";
  (void)secret;
  return false;
}
