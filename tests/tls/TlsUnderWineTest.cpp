// The Windows TLS stream (Schannel, with crypt32 judging the certificates),
// run under Wine against the same real servers as the Linux one. The servers
// are Linux programs, so this side starts them and runs the Windows client
// (tests/windows/TlsClient.cpp, kestro_tls_client.exe) against them, reading
// what it tells. Skipped where no Windows build or no wine64 is at hand.
//
// The client is looked for in $KESTRO_TLS_CLIENT_EXE, else in the Windows
// build tree beside the source (build-win).

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunKestro.h"
#include "support/ScriptedPeer.h"
#include "support/TestCa.h"
#include "support/TlsServer.h"

namespace fs = std::filesystem;

namespace {

// Real TLS servers on 127.0.0.162-164, 171, 178, 179, 181-189 and ::1, one
// address per test; scripted peers for the handshake faults.

// Certificates for this file's own addresses. RSA: Wine refuses some valid
// ECDSA signatures.
const TestCa& Ca() {
  static const TestCa ca("mail.kestro.test", {"127.0.0.179", "::1"}, KeyType::Rsa);
  return ca;
}

// Wraps the text in single quotes so the shell passes it on as one word. A single quote inside
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A variable that is set but empty still counts as given. The path is then empty, SetUp cannot
// read it, and the tests are skipped rather than falling back to the build tree.
std::string ClientPath() {
  if (const char* given = std::getenv("KESTRO_TLS_CLIENT_EXE")) return given;
  return std::string(KESTRO_SOURCE_DIR) + "/build-win/tests/windows/kestro_tls_client.exe";
}

// What the client told, line by line.
std::vector<std::string> RunClient(const std::string& address, int port, const std::string& host,
                                   const std::string& mode, const std::string& caFile,
                                   int connections, const std::vector<std::string>& steps = {}) {
  // The mode goes in unquoted, so it must hold no characters special to the shell; "verify+stls"
  // and "verify+t300" are fine. An empty caFile becomes "-", which the client reads as no CA file
  // at all, while a real one is turned into a path that Windows programs understand.
  std::string command = WineCommand() + " " + Quote(ClientPath()) + " " + Quote(address) + " " +
                        std::to_string(port) + " " + Quote(host) + " " + mode + " " +
                        Quote(caFile.empty() ? "-" : WinePath(caFile)) + " " +
                        std::to_string(connections);
  // Quoted one by one, so that a step with blanks such as "hello over TLS" reaches the client as
  // one argument and is sent as one line.
  for (const std::string& step : steps) command += " " + Quote(step);
  // Only standard output counts as the client's report. Anything written to standard error would
  // otherwise be able to slip between its lines and upset the line counts the tests assert.
  RunResult result = RunShell(KESTRO_BUILD_DIR, command + " 2>/dev/null");
  // The client ends with 0 even after a failed handshake, which it reports as text. It gives 1
  // when it cannot connect or start STLS and 2 for wrong arguments, so another code means the test
  // never got as far as TLS. This is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_EQ(0, result.ExitCode) << result.Output;
  std::vector<std::string> lines;
  std::istringstream in(result.Output);
  for (std::string line; std::getline(in, line);) {
    // Standard output of a Windows program in text mode ends lines with CR LF, and getline removes
    // the LF only. The CR left over would make every exact comparison fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

// Sets the certificate and its key and leaves the other options at their defaults. Tests that need
// more, such as STLS or an old protocol, change the copy they get before starting the server.
TlsServerOptions Serving(const CertFiles& files) {
  TlsServerOptions options;
  options.Cert = files.Cert;
  options.Key = files.Key;
  return options;
}

// Skips each test before its body runs, and so before a server is started, when Wine, the Windows
// build or the client is not there. A machine without them reports skipped tests, not failures.
class TlsUnderWineTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = WindowsKestroMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Read permission is what matters here: the program is loaded by Wine and not executed by
    // Linux itself, so it needs no execute bit.
    if (access(ClientPath().c_str(), R_OK) != 0) {
      GTEST_SKIP() << "no Windows TLS client at " << ClientPath();
    }
  }
};

TEST_F(TlsUnderWineTest, VerifiedHandshakeCarriesLinesBothWays) {
  TlsServer server("127.0.0.162", Serving(Ca().Server));
  // Six lines come back for four steps: the handshake, the greeting and one line per step. "more"
  // is sent after the server has said goodbye, and its write must still count as complete, since a
  // short one would add a "write" line and make seven.
  const Lines lines = RunClient(server.Address(), server.Port(), Ca().HostName(), "verify",
                                Ca().CaFile(), 1, {"hello over TLS", "SNI", "QUIT", "more"});
  // Wine offers TLS 1.2 only; Windows 11 may agree on 1.3.
  ASSERT_EQ(6u, lines.size()) << testing::PrintToString(lines);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix
  // and leaves the minor version open.
  EXPECT_EQ(0u, lines[0].rfind("handshake ok TLSv1.", 0)) << lines[0];
  EXPECT_NE(std::string::npos, lines[0].find("resumed=0"));
  EXPECT_EQ("line +OK kestro test server", lines[1]);
  EXPECT_EQ("line hello over TLS", lines[2]);
  EXPECT_EQ("line " + Ca().HostName(), lines[3]) << "the name goes to the server";
  EXPECT_EQ("line +OK bye", lines[4]);
  // The server closed without the closing alert: the data ends, no error.
  EXPECT_EQ("end status=0 socket=0 error=", lines[5]);
}

TEST_F(TlsUnderWineTest, RefusedCertificatesNameTheirCauseAndPassUnverified) {
  struct Case {
    std::string Name;
    CertFiles Files;
    std::string CaFile;
    std::string Address;
    std::string Want;
  };
  // Each row has its own address and server. The fourth one presents the good certificate but
  // gives the client no CA file, so only the missing trust can be the cause. The last shows that a
  // host name found in the subject alone does not count.
  const std::vector<Case> cases = {
      {"wrong host", Ca().WrongHost, Ca().CaFile(), "127.0.0.163",
       "certificate refused: hostname mismatch"},
      {"expired", Ca().Expired, Ca().CaFile(), "127.0.0.164",
       "certificate refused: certificate has expired"},
      {"self-signed", Ca().SelfSigned, Ca().CaFile(), "127.0.0.171",
       "certificate refused: self-signed certificate"},
      {"CA not trusted", Ca().Server, "", "127.0.0.178",
       "certificate refused: unable to get local issuer certificate"},
      {"name only in the subject", Ca().SubjectOnly, Ca().CaFile(), "127.0.30.2",
       "certificate refused: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsServer server(c.Address, Serving(c.Files));
    // The status is the same for each cause, so the text has to tell them apart. After the refusal
    // the client still tries a read and a write; both must give 0, which keeps a login from going
    // out to a server that was not accepted.
    EXPECT_EQ(
        (Lines{"handshake failed status=10053 error=" + c.Want, "after failure read=0 write=0"}),
        RunClient(server.Address(), server.Port(), Ca().HostName(), "verify", c.CaFile, 1));
    // The same server is asked again with checking turned off and must now greet the client. That
    // proves the refusal came from the certificate check and not from a server that was broken
    // anyway.
    const Lines unverified =
        RunClient(server.Address(), server.Port(), Ca().HostName(), "unverified", "", 1);
    ASSERT_EQ(2u, unverified.size()) << testing::PrintToString(unverified);
    EXPECT_EQ("line +OK kestro test server", unverified[1]);
  }
}

TEST_F(TlsUnderWineTest, AddressesAreCheckedAgainstTheCertificateAndNotSentAsNames) {
  TlsServer server("127.0.0.179", Serving(Ca().Server));
  // Here the host to verify is itself an address. The SNI step makes the server answer with the
  // name it was sent, or "-" when there was none.
  const Lines good = RunClient(server.Address(), server.Port(), "127.0.0.179", "verify",
                               Ca().CaFile(), 1, {"SNI"});
  ASSERT_EQ(3u, good.size()) << testing::PrintToString(good);
  EXPECT_EQ("line -", good[2]) << "an address is never sent as a name";
  EXPECT_EQ((Lines{"handshake failed status=10053 error=certificate refused: IP address mismatch",
                   "after failure read=0 write=0"}),
            RunClient(server.Address(), server.Port(), "127.0.0.181", "verify", Ca().CaFile(), 1));

  TlsServer v6("::1", Serving(Ca().Server));
  const Lines overV6 = RunClient("::1", v6.Port(), "::1", "verify", Ca().CaFile(), 1, {"QUIT"});
  ASSERT_EQ(3u, overV6.size()) << testing::PrintToString(overV6);
  EXPECT_EQ("line +OK bye", overV6[2]);
}

TEST_F(TlsUnderWineTest, ResumptionIsReportedAsTheServerSawIt) {
  TlsServer server("127.0.0.182", Serving(Ca().Server));
  const Lines lines = RunClient(server.Address(), server.Port(), Ca().HostName(), "verify",
                                Ca().CaFile(), 3, {"REUSED"});
  ASSERT_EQ(9u, lines.size()) << testing::PrintToString(lines);
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE(connection);
    const std::string& handshake = lines[size_t(connection) * 3];
    const std::string& server_saw = lines[size_t(connection) * 3 + 2];
    // Whether a later connection resumes is left open. What must hold is that the client's own
    // report agrees with the server's answer, either way.
    const bool resumed = handshake.find("resumed=1") != std::string::npos;
    EXPECT_EQ(resumed ? "line yes" : "line no", server_saw) << handshake;
    if (connection == 0) {
      EXPECT_FALSE(resumed);
    }
  }
}

TEST_F(TlsUnderWineTest, AServerStallingInTheHandshakeFailsIt) {
  for (const StallingServer& c : StallingTlsServers()) {
    SCOPED_TRACE(c.Name);
    ScriptedPeer peer("127.0.0.183", 0, c.Steps);
    // Each wait within the socket time-out, the whole beyond it.
    EXPECT_EQ(
        (Lines{"handshake failed status=10060 error=TLS handshake failed: time-out",
               "after failure read=0 write=0"}),
        RunClient("127.0.0.183", peer.Port(), Ca().HostName(), "verify+t300", Ca().CaFile(), 1));
  }
}

TEST_F(TlsUnderWineTest, APlainServerAndAnOldOneFailTheHandshake) {
  // The greeting arrives where a TLS record header is expected. The second and third bytes of a
  // header hold the version, and here they are the characters "2" and "0", hence the error about
  // the version number.
  ScriptedPeer peer("127.0.0.184", 0, {Say("220 mail.kestro.test ESMTP ready\r\n")});
  const Lines plain =
      RunClient("127.0.0.184", peer.Port(), Ca().HostName(), "verify", Ca().CaFile(), 1);
  ASSERT_EQ(2u, plain.size()) << testing::PrintToString(plain);
  EXPECT_EQ("handshake failed status=10053 error=TLS handshake failed: wrong version number",
            plain[0]);

  TlsServerOptions options = Serving(Ca().Server);
  // With both ends of the range the same, the server can speak nothing but TLS 1.1.
  options.MinVersion = options.MaxVersion = "TLSv1_1";
  // Current OpenSSL releases allow TLS 1.1 only at security level 0. Without this the server might
  // refuse its own protocol, and the client's refusal would not be what is tested.
  options.Ciphers = "DEFAULT:@SECLEVEL=0";
  TlsServer old("127.0.0.185", options);
  const Lines refused =
      RunClient(old.Address(), old.Port(), Ca().HostName(), "verify", Ca().CaFile(), 1);
  ASSERT_EQ(2u, refused.size()) << testing::PrintToString(refused);
  // Only the beginning is compared; the words that give the reason are left open.
  EXPECT_EQ(0u, refused[0].rfind("handshake failed status=10053 error=TLS handshake failed: ", 0))
      << refused[0];
}

TEST_F(TlsUnderWineTest, StartsOnAConnectionThatBeganInTheClear) {
  TlsServerOptions options = Serving(Ca().Server);
  options.Stls = true;
  // These bytes follow the server's clear-text reply to STLS, where somebody on the line could
  // have put them. The client must not take them for something said under TLS.
  options.Inject = "+OK injected\r\n";
  TlsServer server("127.0.0.186", options);
  const Lines lines = RunClient(server.Address(), server.Port(), Ca().HostName(), "verify+stls",
                                Ca().CaFile(), 1, {"CAPA"});
  ASSERT_EQ(4u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ("plain +OK ready", lines[0]);
  // The 14 unread bytes are the injected line: 12 characters and CR LF. Seeing them counted proves
  // that they had arrived before the handshake, so the last check has something to catch.
  EXPECT_EQ("plain +OK begin TLS unread=14", lines[1]);
  EXPECT_EQ(0u, lines[2].rfind("handshake ok", 0)) << lines[2];
  // A leak would show up here, as "line +OK injected" in place of the answer to CAPA.
  EXPECT_EQ("line CAPA", lines[3]) << "nothing from before the handshake comes through";
}

TEST_F(TlsUnderWineTest, CaFilesThatCannotBeUsed) {
  // No step is needed, since the CA file fails before any TLS is spoken. Something must still
  // accept the connection, because the client gives up with exit code 1 when it cannot connect.
  ScriptedPeer peer("127.0.0.187", 0, {});
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/kestro-wine-ca-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string empty = std::string(pattern) + "/empty.pem";
  ASSERT_EQ(0, RunShell(pattern, ": > empty.pem").ExitCode);
  struct Case {
    std::string File;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/kestro-ca.pem", "No such file or directory"},
      {empty, "no certificate or crl found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    const Lines lines = RunClient("127.0.0.187", peer.Port(), Ca().HostName(), "verify", c.File, 1);
    ASSERT_EQ(2u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ("handshake failed status=10053 error=cannot read the CA file " + WinePath(c.File) +
                  ": " + c.Want,
              lines[0]);
  }
  fs::remove_all(pattern);
}

TEST_F(TlsUnderWineTest, AForgedRecordEndsTheSessionWithoutShowingData) {
  TlsServer server("127.0.0.188", Serving(Ca().Server));
  const Lines lines = RunClient(server.Address(), server.Port(), Ca().HostName(), "verify",
                                Ca().CaFile(), 1, {"PASS hunter2", "FORGE", "QUIT"});
  // FORGE yields one line, the end of the data with an error. QUIT then yields two: its write
  // fails, and the read after it reports the end again.
  ASSERT_EQ(6u, lines.size()) << testing::PrintToString(lines);
  EXPECT_EQ("line PASS hunter2", lines[2]);
  EXPECT_EQ(0u, lines[3].rfind("end status=10053 socket=10053 error=TLS failure: ", 0)) << lines[3];
  // The line echoed earlier must not turn up in the error text, which may end in a log.
  EXPECT_EQ(std::string::npos, lines[3].find("hunter2"));
  // The failure is lasting: once a record has proved false, the stream takes no more data to send.
  EXPECT_EQ("write -1 status=10053", lines[4]);
}

TEST_F(TlsUnderWineTest, ServerClosingEndsTheDataWithoutAnError) {
  TlsServer server("127.0.0.189", Serving(Ca().Server));
  // With and without the closing alert: many servers just close.
  for (const std::string command : {"QUIT", "UNWRAP"}) {
    SCOPED_TRACE(command);
    const Lines lines = RunClient(server.Address(), server.Port(), Ca().HostName(), "verify",
                                  Ca().CaFile(), 1, {command, "after"});
    // Four lines leave no room for a "write" line, so sending "after" to a server that has closed
    // must still count as a complete write.
    ASSERT_EQ(4u, lines.size()) << testing::PrintToString(lines);
    EXPECT_EQ("line +OK bye", lines[2]);
    EXPECT_EQ("end status=0 socket=0 error=", lines[3]);
  }
}

TEST_F(TlsUnderWineTest, SocketTimeOutAndDeadlineHoldUnderTls) {
  TlsServer server("127.0.0.181", Serving(Ca().Server));
  // The first READ runs into the 300 ms time-out. The time-out is then raised to a minute, so that
  // only the 200 ms deadline can end the second one. Lifting the deadline and getting an answer
  // shows that neither wait has damaged the TLS session.
  const Lines lines =
      RunClient(server.Address(), server.Port(), Ca().HostName(), "verify", Ca().CaFile(), 1,
                {"TIMEOUT=300", "READ", "TIMEOUT=60000", "DEADLINE=200", "READ", "DEADLINE=0",
                 "still there"});
  // The status is the same for both waits, and "past" tells the deadline from the time-out. The
  // handshake line is taken from the result itself because the protocol may vary; the check for an
  // empty result keeps that from reading outside the vector.
  EXPECT_EQ((Lines{lines.empty() ? "" : lines[0], "line +OK kestro test server",
                   "read 0 status=10060 past=0", "read 0 status=10060 past=1", "line still there"}),
            lines);
}

}  // namespace
