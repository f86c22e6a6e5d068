#pragma once
// A certificate authority of our own for the TLS tests, made at test time with
// the openssl command in a temporary directory, with the server certificates
// the tests need: a good one, one for another host, an expired one, and a
// self-signed one that no CA vouches for. EC keys (P-256), which are quick to
// make, or RSA keys for clients that verify ECDSA signatures wrongly: Wine's
// crypt32 (8.0) refuses a valid one whose r or s is shorter than the curve's
// size, one signature in about 128.

#include <string>
#include <vector>

/// A certificate and its private key, as PEM files.
struct CertFiles {
  std::string Cert;
  std::string Key;
};

enum class KeyType { Ec, Rsa };

class TestCa {
 public:
  /// Makes the CA and its certificates. `hostName` and `addresses` (IPv4 or
  /// IPv6 without brackets) go into the subjectAltName of every certificate
  /// except WrongHost. Throws std::runtime_error with openssl's output when a
  /// step fails.
  TestCa(std::string hostName, std::vector<std::string> addresses, KeyType keys = KeyType::Ec);
  ~TestCa();  // removes the directory
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& HostName() const { return hostName_; }
  /// The CA's own certificate: the trust anchor to pass as a CA file.
  const std::string& CaFile() const { return caFile_; }

  CertFiles Server;       // signed by the CA, for the host and the addresses, valid now
  CertFiles WrongHost;    // signed by the CA, for "other.kestro.test" only
  CertFiles Expired;      // signed by the CA, for the host, valid in January 2020 only
  CertFiles SelfSigned;   // for the host and the addresses, signed by its own key
  CertFiles SubjectOnly;  // signed by the CA, the host in its common name, no subjectAltName

 private:
  CertFiles Issue(const std::string& name, const std::string& commonName,
                  const std::string& altNames, const std::string& dates);
  std::string directory_;
  std::string hostName_;
  std::string caFile_;
  std::string newKey_;
};

/// The one test CA of the test program, made on first use, for the host name
/// "mail.kestro.test" and the addresses 127.0.0.165 and ::1.
const TestCa& SharedTestCa();
