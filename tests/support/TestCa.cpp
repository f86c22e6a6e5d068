/*
 * Builds a throwaway certificate authority by running the openssl command in a fresh directory
 * under /tmp. The constructor first writes the CA's database files and ca.cnf, then makes the CA's
 * own key and certificate, and then has Issue sign the server certificates with them; the
 * self-signed one skips the CA. This order matters, since each step reads files the earlier ones
 * left there. A failing openssl command ends in an exception with its output, and the destructor
 * removes the directory, so the paths handed out are good only while the object lives.
 */
#include "support/TestCa.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "support/NodeDir.h"
#include "support/RunKestro.h"

namespace fs = std::filesystem;

namespace {

std::string AltNames(const std::string& hostName, const std::vector<std::string>& addresses) {
  std::string names = "DNS:" + hostName;
  for (const std::string& address : addresses) names += ", IP:" + address;
  return names;
}

// The extensions of a server certificate, as an openssl configuration section;
// without alternative names it carries the host in its subject alone.
std::string ServerExtensions(const std::string& altNames) {
  return "[ server ]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature, keyEncipherment\n"
         "extendedKeyUsage = serverAuth\n" +
         (altNames.empty() ? std::string() : "subjectAltName = " + altNames + "\n");
}

// The arguments go unquoted into the openssl req commands. With -nodes the key is written without
// a passphrase, so nothing stops to ask for one.
std::string NewKey(KeyType keys) {
  return keys == KeyType::Rsa ? "-newkey rsa:2048 -nodes"
                              : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
}

}  // namespace

TestCa::TestCa(std::string hostName, std::vector<std::string> addresses, KeyType keys)
    : hostName_(std::move(hostName)), newKey_(NewKey(keys)) {
  // A writable array and not a literal: mkdtemp puts the real name in place of the X's.
  char pattern[] = "/tmp/kestro-ca-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  fs::create_directory(directory_ + "/issued");
  // openssl ca wants its database and serial file to exist beforehand. The serial is hexadecimal
  // and counts up: 1000 for the first certificate issued, 1001 for the next.
  WriteWholeFile(directory_ + "/index.txt", "");
  WriteWholeFile(directory_ + "/serial", "1000\n");
  // Our own configuration, so that the system's openssl.cnf adds nothing.
  WriteWholeFile(directory_ + "/ca.cnf",
                 "[ req ]\n"
                 "distinguished_name = req_dn\n"
                 "[ req_dn ]\n"
                 "[ ca_cert ]\n"
                 "basicConstraints = critical, CA:TRUE\n"
                 "keyUsage = critical, keyCertSign, cRLSign\n"
                 "subjectKeyIdentifier = hash\n"
                 "[ ca ]\n"
                 "default_ca = test_ca\n"
                 "[ test_ca ]\n"
                 "database = " +
                     directory_ +
                     "/index.txt\n"
                     "new_certs_dir = " +
                     directory_ +
                     "/issued\n"
                     "serial = " +
                     directory_ +
                     "/serial\n"
                     "certificate = " +
                     directory_ +
                     "/ca.pem\n"
                     "private_key = " +
                     directory_ +
                     "/ca.key\n"
                     "default_md = sha256\n"
                     "default_days = 30\n"
                     "policy = any_name\n"
                     "unique_subject = no\n"
                     "[ any_name ]\n"
                     "commonName = supplied\n" +
                     ServerExtensions(AltNames(hostName_, addresses)));
  caFile_ = directory_ + "/ca.pem";
  // The commands name their files relative to directory_. Joining stderr to the output puts
  // openssl's own message into the exception.
  auto run = [this](const std::string& command) {
    RunResult result = RunShell(directory_, command + " 2>&1");
    if (result.ExitCode != 0) {
      throw std::runtime_error("openssl failed: " + command + "\n" + result.Output);
    }
  };
  run(std::string("openssl req -x509 -new -config ca.cnf -extensions ca_cert ") + newKey_ +
      " -keyout ca.key -out ca.pem -days 3650 -subj '/CN=kestro test CA'");
  const std::string altNames = AltNames(hostName_, addresses);
  // Server, Expired and SubjectOnly share one subject. The CA's database takes the repeats because
  // ca.cnf sets unique_subject = no.
  Server = Issue("server", hostName_, altNames, "-days 30");
  WrongHost = Issue("wronghost", "other.kestro.test", "DNS:other.kestro.test", "-days 30");
  // openssl x509 cannot date a certificate in the past; the CA command can.
  Expired =
      Issue("expired", hostName_, altNames, "-startdate 20200101000000Z -enddate 20200201000000Z");
  // Empty alternative names make ServerExtensions leave out the subjectAltName line.
  SubjectOnly = Issue("subjectonly", hostName_, "", "-days 30");
  SelfSigned = {directory_ + "/selfsigned.pem", directory_ + "/selfsigned.key"};
  // Here the extensions come from the [ server ] section of ca.cnf itself, which is why that file
  // ends with one holding the host and the addresses.
  run(std::string("openssl req -x509 -new -config ca.cnf -extensions server ") + newKey_ +
      " -keyout selfsigned.key -out selfsigned.pem -days 30 -subj '/CN=" + hostName_ + "'");
}

// Makes a key and a signing request, then lets the CA sign the request; && keeps the CA from
// running when the request failed. `dates` goes into the openssl ca command as it stands, either
// "-days 30" or a start and an end date. The files are called after `name`, so each certificate
// needs a name of its own.
CertFiles TestCa::Issue(const std::string& name, const std::string& commonName,
                        const std::string& altNames, const std::string& dates) {
  // The section is called [ server ] as in ca.cnf, but -extfile makes openssl ca take this one, so
  // alternative names can differ from one certificate to the next.
  WriteWholeFile(directory_ + "/" + name + ".ext", ServerExtensions(altNames));
  const std::string command =
      std::string("openssl req -new -config ca.cnf ") + newKey_ + " -keyout " + name +
      ".key -out " + name + ".csr -subj '/CN=" + commonName + "'" +
      " && openssl ca -batch -notext -config ca.cnf -extfile " + name + ".ext -extensions server " +
      dates + " -in " + name + ".csr -out " + name + ".pem";
  RunResult result = RunShell(directory_, command + " 2>&1");
  if (result.ExitCode != 0) {
    throw std::runtime_error("openssl failed: " + command + "\n" + result.Output);
  }
  return {directory_ + "/" + name + ".pem", directory_ + "/" + name + ".key"};
}

TestCa::~TestCa() {
  // The overload with an error code does not throw when a file cannot be removed, as a destructor
  // must not.
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

const TestCa& SharedTestCa() {
  // Made on the first call and destroyed when the program exits, which removes its directory.
  static TestCa ca("mail.kestro.test", {"127.0.0.165", "::1"});
  return ca;
}
