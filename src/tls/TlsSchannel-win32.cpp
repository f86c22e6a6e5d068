// TTlsStream on Windows' own TLS, Schannel, through SSPI. The only file that
// includes the security headers.
//
// As on the other platforms, the TLS records travel through the TSocket itself:
// Schannel only turns bytes into records and back, and every byte goes in and
// out by the socket's Read and Write, so its time-outs, deadline and Status
// keep working under TLS exactly as without it.
//
// Schannel is asked not to judge the server's certificate: after the handshake
// the chain and the name are checked here with crypt32, against the system's
// trust store and the CA file. That gives the same decisions with the same
// texts on every Windows, and on Wine, whose Schannel accepts any certificate.

#include "tls/TTlsStream.h"

#include "net/WinSock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
// In this order: each builds on the types of those before it.
#include <windows.h>

#include <subauth.h>

#include <schannel.h>
#include <security.h>
#include <sspi.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring wide(size_t(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
  return wide;
}

std::string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

// What a failed SSPI call means, in words; the numbers of the rarer ones.
std::string SecurityReason(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ILLEGAL_MESSAGE:
      return "illegal message";
    case SEC_E_ALGORITHM_MISMATCH:
      return "no protocol version or cipher in common";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "unsupported protocol version";
    case SEC_E_DECRYPT_FAILURE:
      return "decryption failed";
    case SEC_E_MESSAGE_ALTERED:
      return "message altered";
    case SEC_E_INVALID_TOKEN:
      return "invalid record";
    case SEC_E_INTERNAL_ERROR:
      return "internal error";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "out of memory";
    case SEC_E_CERT_EXPIRED:
      return "certificate has expired";
    case SEC_E_UNTRUSTED_ROOT:
      return "untrusted root";
    case SEC_E_WRONG_PRINCIPAL:
      return "hostname mismatch";
    case SEC_E_CONTEXT_EXPIRED:
      return "the session has ended";
    case SEC_E_NO_CREDENTIALS:
      return "no credentials";
    case SEC_E_TARGET_UNKNOWN:
      return "unknown target";
    default:
      return "error " + Hex(static_cast<unsigned long>(status));
  }
}

// The 4 or 16 bytes of an IPv4 or IPv6 address written as text (IPv6 without
// brackets, an IPv4 tail allowed); false for anything else, a name included.
bool ParseIpv4(const std::string& text, unsigned char* bytes) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    unsigned value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + unsigned(text[i] - '0');
      if (++digits > 3 || value > 255) return false;
      ++i;
    }
    bytes[part++] = static_cast<unsigned char>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

bool ParseIpv6(const std::string& text, unsigned char* bytes) {
  std::vector<unsigned> head, tail;
  bool gap = false;
  size_t i = 0;
  if (text.compare(0, 2, "::") == 0) {
    gap = true;
    i = 2;
  }
  while (i < text.size()) {
    std::vector<unsigned>& groups = gap ? tail : head;
    // An IPv4 tail takes the last 32 bits.
    const size_t next = text.find(':', i);
    const std::string piece =
        text.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (next == std::string::npos && piece.find('.') != std::string::npos) {
      unsigned char v4[4];
      if (!ParseIpv4(piece, v4)) return false;
      groups.push_back(unsigned(v4[0]) << 8 | v4[1]);
      groups.push_back(unsigned(v4[2]) << 8 | v4[3]);
      i = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    unsigned value = 0;
    for (char c : piece) {
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      value = value * 16 + unsigned(digit);
    }
    groups.push_back(value);
    if (next == std::string::npos) {
      i = text.size();
    } else if (text.compare(next, 2, "::") == 0) {
      if (gap) return false;
      gap = true;
      i = next + 2;
    } else {
      i = next + 1;
      if (i == text.size()) return false;  // a single colon at the end
    }
  }
  const size_t groups = head.size() + tail.size();
  if (gap ? groups > 7 : groups != 8) return false;
  std::vector<unsigned> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t g = 0; g < 8; ++g) {
    bytes[2 * g] = static_cast<unsigned char>(all[g] >> 8);
    bytes[2 * g + 1] = static_cast<unsigned char>(all[g] & 0xFF);
  }
  return true;
}

// The address `host` stands for (4 or 16 bytes), or empty for a name.
std::string AddressBytes(const std::string& host) {
  unsigned char bytes[16];
  if (ParseIpv4(host, bytes)) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (host.find(':') != std::string::npos && ParseIpv6(host, bytes))
    return std::string(reinterpret_cast<char*>(bytes), 16);
  return {};
}

// The trust anchors of a CA file: a store of its certificates and a chain
// engine that trusts them alone.
struct Anchors {
  HCERTSTORE Store = nullptr;
  HCERTCHAINENGINE Engine = nullptr;
};

// Why a file could not be read, in the words the C library uses.
std::string FileReason(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return "Permission denied";
    default:
      return "system error " + std::to_string(error);
  }
}

// Loads the PEM certificates of `path` into `anchors`; the reason on failure.
std::string LoadAnchors(const std::string& path, Anchors& anchors) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileReason(GetLastError());
  std::string text;
  char chunk[16384];
  DWORD got = 0;
  bool readFailed = false;
  while (true) {
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      readFailed = true;
      break;
    }
    if (got == 0) break;
    text.append(chunk, got);
    // A trust anchor file is small; a huge one is no such file.
    if (text.size() > (16u << 20)) break;
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (readFailed) return FileReason(error);

  anchors.Store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!anchors.Store) return "cannot make a certificate store";
  static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
  static const std::string kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const size_t end = text.find(kEnd, at);
    if (end == std::string::npos) return "bad PEM: no end of a certificate";
    const std::string block = text.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
      return "bad PEM: undecodable certificate";
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.c_str(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(anchors.Store, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_USE_EXISTING, nullptr)) {
      return "bad certificate";
    }
    ++count;
  }
  if (count == 0) return "no certificate or crl found";

  CERT_CHAIN_ENGINE_CONFIG config{};
  // The layout before dwExclusiveFlags: the one every Windows since 7 takes,
  // and the only one Wine takes; hExclusiveRoot is in it.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = anchors.Store;
  if (!CertCreateCertificateChainEngine(&config, &anchors.Engine)) {
    anchors.Engine = nullptr;
    return "cannot make a chain engine (" + Hex(GetLastError()) + ")";
  }
  return {};
}

// Credentials, each with the sessions Schannel made under it, by options and
// by host and port; and the trust anchors of each CA file. Kept for the life
// of the process, that is, for one run of the gateway.
class Credentials {
 public:
  static Credentials& Instance() {
    static Credentials instance;
    return instance;
  }

  /// The anchors of `path`, loaded on first use; null with `error` set when
  /// the file cannot be used.
  const Anchors* AnchorsOf(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(lock_);
    auto known = anchors_.find(path);
    if (known != anchors_.end()) return &known->second;
    if (path.find('\0') != std::string::npos) {
      error = "cannot read the CA file " + path.substr(0, path.find('\0'));
      return nullptr;
    }
    Anchors made;
    const std::string reason = LoadAnchors(path, made);
    if (!reason.empty()) {
      Free(made);
      error = "cannot read the CA file " + path + ": " + reason;
      return nullptr;
    }
    return &(anchors_[path] = made);
  }

  /// The credentials handle for `key`, made on first use; null with `error`
  /// set when Schannel refuses to make one.
  CredHandle* For(const std::string& key, std::string& error) {
    std::lock_guard<std::mutex> lock(lock_);
    auto known = handles_.find(key);
    if (known != handles_.end()) return known->second.get();
    auto handle = std::make_unique<CredHandle>();
    const SECURITY_STATUS status = Acquire(*handle);
    if (status != SEC_E_OK) {
      error = "cannot start TLS: " + SecurityReason(status);
      return nullptr;
    }
    return (handles_[key] = std::move(handle)).get();
  }

  /// Retires the credentials of `key` with every session made under them: a
  /// refused server's session must never be offered again. The next
  /// connection gets new ones; streams still using the old ones keep them.
  void Drop(const std::string& key) {
    std::lock_guard<std::mutex> lock(lock_);
    auto known = handles_.find(key);
    if (known == handles_.end()) return;
    retired_.push_back(std::move(known->second));
    handles_.erase(known);
  }

 private:
  Credentials() = default;
  ~Credentials() {
    for (auto& [key, handle] : handles_) FreeCredentialsHandle(handle.get());
    for (auto& handle : retired_) FreeCredentialsHandle(handle.get());
    for (auto& [path, anchors] : anchors_) Free(anchors);
  }

  static void Free(Anchors& anchors) {
    if (anchors.Engine) CertFreeCertificateChainEngine(anchors.Engine);
    if (anchors.Store) CertCloseStore(anchors.Store, 0);
    anchors = {};
  }

  static SECURITY_STATUS Acquire(CredHandle& handle) {
    // Certificates are judged after the handshake, here; no client
    // certificate is ever offered.
    const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS |
                        SCH_CRED_NO_SERVERNAME_CHECK | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry;
    // Current Windows: TLS 1.2 and whatever newer the system offers.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = flags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &current, nullptr, nullptr, &handle, &expiry);
    if (status == SEC_E_OK) return status;
    // Windows before 10 1809 knows only the older structure, and TLS 1.2 as
    // its newest version.
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    older.dwFlags = flags;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                     SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr, nullptr,
                                     &handle, &expiry);
  }

  std::mutex lock_;
  std::map<std::string, std::unique_ptr<CredHandle>> handles_;
  std::vector<std::unique_ptr<CredHandle>> retired_;
  std::map<std::string, Anchors> anchors_;
};

// The words for a chain that does not lead to a trust anchor; empty when it
// does. Revocation is not asked for, so its unknown state is no fault.
std::string ChainFault(PCCERT_CHAIN_CONTEXT chain, PCCERT_CONTEXT certificate) {
  const DWORD status =
      chain->TrustStatus.dwErrorStatus &
      ~DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (status == 0) return {};
  const bool alone = chain->cChain > 0 && chain->rgpChain[0]->cElement <= 1;
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return "unable to get local issuer certificate";
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
    return alone ? "self-signed certificate" : "self-signed certificate in certificate chain";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "certificate signature failure";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    if (CompareFileTime(&now, &certificate->pCertInfo->NotBefore) < 0)
      return "certificate is not yet valid";
    return "certificate has expired";
  }
  if (status & CERT_TRUST_IS_REVOKED) return "certificate revoked";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "unsupported certificate purpose";
  return "certificate not trusted (chain status " + Hex(status) + ")";
}

std::string PolicyFault(DWORD error) {
  switch (error) {
    case 0:
      return {};
    case DWORD(CERT_E_CN_NO_MATCH):
      return "hostname mismatch";
    case DWORD(CERT_E_EXPIRED):
      return "certificate has expired";
    case DWORD(CERT_E_UNTRUSTEDROOT):
      return "self-signed certificate";
    case DWORD(CERT_E_CHAINING):
      return "unable to get local issuer certificate";
    case DWORD(CERT_E_WRONG_USAGE):
      return "unsupported certificate purpose";
    case DWORD(CRYPT_E_REVOKED):
      return "certificate revoked";
    default:
      return "certificate not accepted (" + Hex(error) + ")";
  }
}

// Whether one of the subject alternative names of `certificate` passes `match`.
template <typename Match>
bool AnyAltName(PCCERT_CONTEXT certificate, Match match) {
  const CERT_INFO* info = certificate->pCertInfo;
  const PCERT_EXTENSION extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!extension) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) found = match(names->rgAltEntry[i]);
  LocalFree(names);
  return found;
}

// Whether the subject alternative names of `certificate` carry `address`.
bool CarriesAddress(PCCERT_CONTEXT certificate, const std::string& address) {
  return AnyAltName(certificate, [&address](const CERT_ALT_NAME_ENTRY& entry) {
    return entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
           entry.IPAddress.cbData == address.size() &&
           std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0;
  });
}

// Whether `certificate` names any host in its subject alternative names. The
// system's policy falls back to the subject's common name when there is none;
// that fallback is retired (RFC 9525), as on the other platforms.
bool CarriesHostNames(PCCERT_CONTEXT certificate) {
  return AnyAltName(certificate, [](const CERT_ALT_NAME_ENTRY& entry) {
    return entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME;
  });
}

// The policy's flag to leave the name alone (the Internet API's
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, whose header this file needs not).
constexpr DWORD kIgnoreName = 0x00001000;

// Judges the server's certificate as the other platforms' library does: a chain
// to a trust anchor of the system or of `anchors`, and the name or address.
// Empty when accepted, otherwise the words for the refusal.
std::string CheckCertificate(PCCERT_CONTEXT certificate, const std::string& host,
                             const std::string& address, const Anchors* anchors) {
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

  // The system's anchors first, then those of the CA file alone; the fault
  // told is that of the last engine tried.
  HCERTCHAINENGINE engines[2] = {nullptr, anchors ? anchors->Engine : nullptr};
  const int tries = anchors ? 2 : 1;
  std::string fault;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  for (int i = 0; i < tries; ++i) {
    if (chain) CertFreeCertificateChain(chain);
    chain = nullptr;
    if (!CertGetCertificateChain(engines[i], certificate, nullptr, certificate->hCertStore, &para,
                                 0, nullptr, &chain)) {
      chain = nullptr;
      fault = "cannot build the certificate chain (" + Hex(GetLastError()) + ")";
      continue;
    }
    fault = ChainFault(chain, certificate);
    if (fault.empty()) break;
  }
  if (!fault.empty()) {
    if (chain) CertFreeCertificateChain(chain);
    return fault;
  }

  const std::wstring name = Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An address is compared below: the policy never matches one.
  ssl.fdwChecks = address.empty() ? 0 : kIgnoreName;
  ssl.pwszServerName = const_cast<wchar_t*>(name.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  const BOOL checked =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
  CertFreeCertificateChain(chain);
  if (!checked) return "cannot check the certificate (" + Hex(GetLastError()) + ")";
  fault = PolicyFault(verdict.dwError);
  if (!fault.empty()) return fault;
  if (!address.empty() && !CarriesAddress(certificate, address)) return "IP address mismatch";
  if (address.empty() && !CarriesHostNames(certificate)) return "hostname mismatch";
  return {};
}

std::string ProtocolName(DWORD protocol) {
  if (protocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
  if (protocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
  if (protocol & SP_PROT_TLS1_1_CLIENT) return "TLSv1.1";
  if (protocol & SP_PROT_TLS1_0_CLIENT) return "TLSv1";
  return "unknown";
}

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;
// Room for one whole record, header and trailer included, as it comes in.
constexpr int32_t kReadChunk = 16384 + 2048;

enum class Outcome { Done, Closed, Failed };

}  // namespace

struct TTlsStream::Engine {
  CredHandle* Credential = nullptr;
  std::string CredentialKey;
  CtxtHandle Context{};
  bool HasContext = false;
  std::wstring Target;  // the name sent to the server; empty for an address
  SecPkgContext_StreamSizes Sizes{};
  std::string Incoming;  // records received and not yet decrypted
  std::string Plain;     // decrypted and not yet delivered
  size_t PlainAt = 0;
  bool Tried = false;        // Handshake was called
  bool Established = false;  // and succeeded
  bool Broken = false;       // a fatal TLS error: no more reads or writes
  bool PeerEnded = false;    // the peer's closing alert arrived
  bool Resumed = false;
  std::string Protocol;

  // How the last socket call ended, when it did not deliver.
  bool Eof = false;
  bool SocketFailed = false;
  bool NotTls = false;  // the server's bytes were no TLS records

  ~Engine() {
    if (HasContext) DeleteSecurityContext(&Context);
  }

  // Appends what the socket has to Incoming; false on end or failure (Eof or
  // SocketFailed tell which).
  bool Receive(TSocket& socket) {
    char chunk[kReadChunk];
    const int32_t n = socket.Read(chunk, sizeof chunk);
    if (n > 0) {
      Incoming.append(chunk, size_t(n));
      return true;
    }
    if (socket.Status == 0)
      Eof = true;
    else
      SocketFailed = true;
    return false;
  }

  // Sends a token Schannel made and frees it; false when the socket failed.
  bool SendToken(TSocket& socket, SecBuffer& token) {
    bool sent = true;
    if (token.pvBuffer && token.cbBuffer > 0) {
      sent = socket.Write(token.pvBuffer, int32_t(token.cbBuffer)) == int32_t(token.cbBuffer);
      if (!sent) SocketFailed = true;
    }
    if (token.pvBuffer) FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    token.cbBuffer = 0;
    return sent;
  }

  // Runs the handshake on from Incoming (the first call of a fresh context
  // when `first`) until it completes; every wait is the socket's. The SSPI
  // status of a failure in `status`.
  Outcome Negotiate(TSocket& socket, bool first, SECURITY_STATUS& status) {
    wchar_t* target = Target.empty() ? nullptr : Target.data();
    if (first) {
      SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
      ULONG attributes = 0;
      status = InitializeSecurityContextW(Credential, nullptr, target, kContextFlags, 0, 0, nullptr,
                                          0, &Context, &outDesc, &attributes, nullptr);
      if (status != SEC_I_CONTINUE_NEEDED) {
        if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
        return Outcome::Failed;
      }
      HasContext = true;
      if (!SendToken(socket, out)) return Outcome::Failed;
    }
    bool needMore = Incoming.empty();
    bool askedForCertificate = false;
    while (true) {
      if (needMore && !Receive(socket)) return Eof ? Outcome::Closed : Outcome::Failed;
      // Every record starts with its type (20 to 23) and the major version 3.
      // Anything else is no TLS at all, most likely a server speaking in the
      // clear; some Schannels would wait for the rest of a "record" instead.
      const auto type = static_cast<unsigned char>(Incoming[0]);
      if (type < 20 || type > 23 || (Incoming.size() > 1 && Incoming[1] != 3)) {
        NotTls = true;
        status = SEC_E_ILLEGAL_MESSAGE;
        return Outcome::Failed;
      }
      SecBuffer in[2] = {{ULONG(Incoming.size()), SECBUFFER_TOKEN, Incoming.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
      ULONG attributes = 0;
      status = InitializeSecurityContextW(Credential, &Context, target, kContextFlags, 0, 0,
                                          &inDesc, 0, nullptr, &outDesc, &attributes, nullptr);
      if (out[1].pvBuffer) FreeContextBuffer(out[1].pvBuffer);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (out[0].pvBuffer) FreeContextBuffer(out[0].pvBuffer);
        needMore = true;
        continue;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && !askedForCertificate) {
        // The server asks for a client certificate; we have none to give,
        // and the same input goes in again to carry on without one.
        askedForCertificate = true;
        if (out[0].pvBuffer) FreeContextBuffer(out[0].pvBuffer);
        needMore = false;
        continue;
      }
      // A reply (or the alert telling why not) goes out in any case.
      const bool sent = SendToken(socket, out[0]);
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
        Incoming.erase(0, Incoming.size() - in[1].cbBuffer);
      else
        Incoming.clear();
      if (status == SEC_E_OK) return sent ? Outcome::Done : Outcome::Failed;
      if (!sent) return Outcome::Failed;
      if (status == SEC_I_CONTINUE_NEEDED) {
        needMore = Incoming.empty();
        continue;
      }
      return Outcome::Failed;
    }
  }
};

TTlsStream::TTlsStream(TSocket& socket) : socket_(socket), engine_(std::make_unique<Engine>()) {}

TTlsStream::~TTlsStream() {
  Engine& engine = *engine_;
  if (!engine.Established || engine.Broken) return;
  // The closing alert tells the server the session ended in order, so that it
  // may keep it for resumption.
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  if (ApplyControlToken(&engine.Context, &controlDesc) != SEC_E_OK) return;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      engine.Credential, &engine.Context, engine.Target.empty() ? nullptr : engine.Target.data(),
      kContextFlags, 0, 0, nullptr, 0, nullptr, &outDesc, &attributes, nullptr);
  if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
    engine.SendToken(socket_, out);
  } else if (out.pvBuffer) {
    FreeContextBuffer(out.pvBuffer);
  }
}

bool TTlsStream::Handshake(const std::string& host, int port, const TlsOptions& options) {
  Engine& engine = *engine_;
  if (!MayStart(engine.Tried, host)) return false;
  Credentials& credentials = Credentials::Instance();
  std::string error;
  const Anchors* anchors = nullptr;
  if (options.Verify && !options.CaFile.empty()) {
    anchors = credentials.AnchorsOf(options.CaFile, error);
    if (!anchors) return Fail(error);
  }
  // Schannel offers a session again only under the credentials that made it:
  // one set per server and options keeps unverified sessions away from
  // verified connections, and each server's sessions apart.
  const std::string address = AddressBytes(host);
  engine.CredentialKey = (options.Verify ? "v:" + options.CaFile : std::string("n:")) + '\n' +
                         host + ":" + std::to_string(port & 0xFFFF);
  engine.Credential = credentials.For(engine.CredentialKey, error);
  if (!engine.Credential) return Fail(error);
  // Servers pick their certificate by the name; an address is never sent.
  if (address.empty()) engine.Target = Wide(host);

  // Every wait is bounded by the socket time-out; the deadline bounds the whole
  // handshake, so that a server trickling its bytes cannot stretch it.
  socket_.SetDeadline(SocketTimeout());
  SECURITY_STATUS status = SEC_E_OK;
  const Outcome outcome = engine.Negotiate(socket_, true, status);
  socket_.SetDeadline(0);
  if (outcome != Outcome::Done) {
    if (engine.SocketFailed) {
      Status = socket_.Status != 0 ? socket_.Status : winsock::kWsaENotConn;
      if (Status == winsock::kWsaETimedOut) return Fail("TLS handshake failed: time-out");
      return Fail("TLS handshake failed: connection error " + std::to_string(Status));
    }
    if (outcome == Outcome::Closed)
      return Fail("TLS handshake failed: the server closed the connection");
    if (engine.NotTls) return Fail("TLS handshake failed: wrong version number");
    return Fail("TLS handshake failed: " + SecurityReason(status));
  }

  SecPkgContext_ConnectionInfo connection{};
  if (QueryContextAttributesW(&engine.Context, SECPKG_ATTR_CONNECTION_INFO, &connection) ==
      SEC_E_OK)
    engine.Protocol = ProtocolName(connection.dwProtocol);
  if (!(connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT))) {
    return Fail("TLS handshake failed: unsupported protocol version " + engine.Protocol);
  }
  if (QueryContextAttributesW(&engine.Context, SECPKG_ATTR_STREAM_SIZES, &engine.Sizes) != SEC_E_OK)
    return Fail("TLS handshake failed: no record sizes");

  if (options.Verify) {
    PCCERT_CONTEXT certificate = nullptr;
    std::string fault;
    if (QueryContextAttributesW(&engine.Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
            SEC_E_OK ||
        !certificate) {
      fault = "no certificate from the server";
    } else {
      fault = CheckCertificate(certificate, host, address, anchors);
      CertFreeCertificateContext(certificate);
    }
    if (!fault.empty()) {
      // The session stays unused, and so does every other one of these
      // credentials: the next connection starts afresh.
      DeleteSecurityContext(&engine.Context);
      engine.HasContext = false;
      credentials.Drop(engine.CredentialKey);
      engine.Credential = nullptr;
      return Fail("certificate refused: " + fault);
    }
  }

  SecPkgContext_SessionInfo session{};
  engine.Resumed =
      QueryContextAttributesW(&engine.Context, SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK &&
      (session.dwFlags & SSL_SESSION_RECONNECT) != 0;
  engine.Established = true;
  Status = 0;
  return true;
}

int32_t TTlsStream::Read(void* buffer, int32_t count) {
  Engine& engine = *engine_;
  if (!engine.Established || engine.Broken) return 0;
  if (count <= 0) {
    Status = 0;
    return 0;
  }
  auto broken = [&](const std::string& cause) {
    // A fault of TLS itself (a forged record, an alert): the session is over.
    engine.Broken = true;
    Error = "TLS failure: " + cause;
    Status = winsock::kWsaEConnAborted;
    socket_.Status = Status;
    return 0;
  };
  while (true) {
    if (engine.PlainAt < engine.Plain.size()) {
      const size_t n = std::min(engine.Plain.size() - engine.PlainAt, size_t(count));
      std::memcpy(buffer, engine.Plain.data() + engine.PlainAt, n);
      engine.PlainAt += n;
      if (engine.PlainAt == engine.Plain.size()) {
        engine.Plain.clear();
        engine.PlainAt = 0;
      }
      Status = 0;
      Position = platform::WrapAdd(Position, int32_t(n));
      return int32_t(n);
    }
    if (engine.PeerEnded) {
      Status = 0;
      return 0;
    }
    if (!engine.Incoming.empty()) {
      // The record type is in the clear: an alert that decrypts to nothing is
      // the peer's closing alert, which some Schannels report that way.
      const bool alert = static_cast<unsigned char>(engine.Incoming[0]) == 0x15;
      SecBuffer buffers[4] = {
          {ULONG(engine.Incoming.size()), SECBUFFER_DATA, engine.Incoming.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&engine.Context, &desc, 0, nullptr);
      if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED || status == SEC_I_RENEGOTIATE) {
        std::string extra;
        for (const SecBuffer& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0)
            engine.Plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
          if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
            extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        engine.Incoming = std::move(extra);
        if (status == SEC_I_CONTEXT_EXPIRED ||
            (status == SEC_E_OK && alert && engine.Plain.empty())) {
          engine.PeerEnded = true;
          continue;
        }
        if (status == SEC_I_RENEGOTIATE) {
          // Messages of the handshake protocol after the handshake (TLS 1.3
          // session tickets): Schannel takes them from the bytes left over.
          socket_.SetDeadline(SocketTimeout());
          SECURITY_STATUS again = SEC_E_OK;
          engine.SocketFailed = engine.Eof = false;
          const Outcome outcome = engine.Negotiate(socket_, false, again);
          socket_.SetDeadline(0);
          if (outcome == Outcome::Closed) {
            Status = 0;
            return 0;
          }
          if (outcome == Outcome::Failed) {
            if (engine.SocketFailed) {
              Status = socket_.Status != 0 ? socket_.Status : winsock::kWsaENotConn;
              return 0;
            }
            return broken(SecurityReason(again));
          }
        }
        continue;
      }
      if (status != SEC_E_INCOMPLETE_MESSAGE) return broken(SecurityReason(status));
    }
    engine.SocketFailed = engine.Eof = false;
    if (!engine.Receive(socket_)) {
      // A peer that closes without the closing alert is taken to have closed:
      // mail servers often do, and SMTP and POP3 tell a whole reply or message
      // from a cut one by their own terminators.
      if (engine.Eof) {
        Status = 0;
        return 0;
      }
      // A time-out loses nothing: what arrived of a record stays in Incoming.
      Status = socket_.Status != 0 ? socket_.Status : winsock::kWsaENotConn;
      return 0;
    }
  }
}

int32_t TTlsStream::Write(const void* buffer, int32_t count) {
  Engine& engine = *engine_;
  if (!engine.Established) return 0;
  if (engine.Broken) return -1;
  if (count <= 0) {
    Status = 0;
    return 0;
  }
  const auto* data = static_cast<const char*>(buffer);
  const SecPkgContext_StreamSizes& sizes = engine.Sizes;
  std::string record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer, '\0');
  int32_t done = 0;
  while (done < count) {
    const ULONG length = std::min(ULONG(count - done), sizes.cbMaximumMessage);
    std::memcpy(record.data() + sizes.cbHeader, data + done, length);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {length, SECBUFFER_DATA, record.data() + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + length},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&engine.Context, 0, &desc, 0);
    if (status != SEC_E_OK) {
      engine.Broken = true;
      Error = "TLS failure: " + SecurityReason(status);
      Status = winsock::kWsaEConnAborted;
      socket_.Status = Status;
      return -1;
    }
    // The three parts lie one after another; the trailer may have shrunk.
    const int32_t size = int32_t(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    if (socket_.Write(record.data(), size) != size) {
      Status = socket_.Status != 0 ? socket_.Status : winsock::kWsaENotConn;
      return -1;
    }
    done += int32_t(length);
  }
  Status = 0;
  return count;
}

bool TTlsStream::Resumed() const {
  return engine_->Established && engine_->Resumed;
}

std::string TTlsStream::Protocol() const {
  return engine_->Established ? engine_->Protocol : "";
}
