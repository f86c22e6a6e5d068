/*
 * Drives TTlsStream as a client against live servers on loopback and checks handshakes,
 * certificate refusals, session resumption, time-outs and the ways a connection ends. Most tests
 * start a TlsServer with a certificate of the shared test CA, open a Session to it, call Start for
 * the handshake and then trade lines with Send and Line. Where the peer must stall or speak no
 * TLS, a ScriptedPeer stands in for the server. The socket time-out is shared state: tests shorten
 * it and the fixture puts it back.
 */
#include "tls/TTlsStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/TSocket.h"
#include "net/TTextReader.h"
#include "net/WinSock.h"
#include "support/ScriptedPeer.h"
#include "support/TestCa.h"
#include "support/TlsServer.h"

namespace {

// Real TLS servers (tests/support/tls_server.py) on 127.0.0.160-176 and ::1,
// one address per test; the scripted peers of the handshake faults on
// 127.0.0.169, 127.0.0.173 and 127.0.0.177.

const TestCa& Ca() {
  return SharedTestCa();
}

// Leaves Verify at its default and names the test CA as the trust anchor.
TlsOptions Trusting() {
  TlsOptions options;
  options.CaFile = Ca().CaFile();
  return options;
}

TlsOptions Unverified() {
  TlsOptions options;
  options.Verify = false;
  return options;
}

TlsServerOptions Serving(const CertFiles& files) {
  TlsServerOptions options;
  options.Cert = files.Cert;
  options.Key = files.Key;
  return options;
}

// One client connection: the socket, TLS over it, and lines read through TLS.
struct Session {
  // The result of Connect is not checked here: a test looks at socket.Connected or lets the
  // handshake fail. The port is kept because Handshake asks for it as well as the host.
  Session(const std::string& address, int port) : Port(port) { socket.Connect(address, port); }

  bool Start(const std::string& host, const TlsOptions& options) {
    return tls.Handshake(host, Port, options);
  }
  // Expects the whole line to be taken in one Write: "SNI" goes out as 5 bytes with its CR LF.
  void Send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    EXPECT_EQ(static_cast<int32_t>(bytes.size()),
              tls.Write(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  // The next line; "<end>" once the data has ended.
  std::string Line() {
    // The reader is made on the first call and not with the Session, because making it already
    // reads from the stream, which must not happen before the handshake.
    if (!reader) reader = CreateTextReader(tls);
    if (!reader) return "<end>";
    std::string line;
    reader->ReadLine(line);
    // Text that the end of the data cut off before its line break is still returned; "<end>" needs
    // both an empty line and the end.
    return reader->EndOfData && line.empty() ? "<end>" : line;
  }

  int Port;
  TSocket socket;
  // Declared after the socket it refers to and before the reader that reads from it, so that
  // destruction runs reader, stream, socket.
  TTlsStream tls{socket};
  std::unique_ptr<TTextReader> reader;
};

class TlsTest : public testing::Test {
 protected:
  ~TlsTest() override { SetSocketTimeout(savedTimeout_); }

 private:
  // Read when the fixture is built, before the test body can change it, and restored even when an
  // ASSERT leaves the body early.
  const int savedTimeout_ = SocketTimeout();
};

TEST_F(TlsTest, VerifiedHandshakeCarriesLinesBothWays) {
  TlsServer server("127.0.0.160", Serving(Ca().Server));
  Session s(server.Address(), server.Port());
  ASSERT_TRUE(s.socket.Connected);
  ASSERT_TRUE(s.Start(Ca().HostName(), Trusting())) << s.tls.Error;
  EXPECT_EQ("TLSv1.3", s.tls.Protocol());
  // The first connection to this server has no earlier session to resume.
  EXPECT_FALSE(s.tls.Resumed());
  EXPECT_EQ("+OK kestro test server", s.Line());
  s.Send("hello over TLS");
  EXPECT_EQ("hello over TLS", s.Line());
  // A name goes to the server, which picks its certificate by it.
  s.Send("SNI");
  EXPECT_EQ(Ca().HostName(), s.Line());
  s.Send("QUIT");
  EXPECT_EQ("+OK bye", s.Line());
  EXPECT_EQ(0, s.tls.Status);
}

// A certificate that names the host only in its subject's common name, with
// no subjectAltName, is no longer taken for the host.
TEST_F(TlsTest, NameOnlyInTheSubjectIsRefused) {
  TlsServer server("127.0.30.1", Serving(Ca().SubjectOnly));
  {
    Session s(server.Address(), server.Port());
    EXPECT_FALSE(s.Start(Ca().HostName(), Trusting()));
    EXPECT_EQ("certificate refused: hostname mismatch", s.tls.Error);
  }
  // The same certificate passes without verification, so the refusal above came from the name
  // check and not from a broken server.
  Session s(server.Address(), server.Port());
  ASSERT_TRUE(s.Start(Ca().HostName(), Unverified())) << s.tls.Error;
  EXPECT_EQ("+OK kestro test server", s.Line());
}

TEST_F(TlsTest, RefusedCertificatesNameTheirCauseAndPassUnverified) {
  struct Case {
    std::string Name;
    CertFiles Files;
    TlsOptions Options;
    std::string Want;
  };
  // The last case serves the good certificate but passes no CA file: verification is on by
  // default, and the issuer is then unknown.
  const std::vector<Case> cases = {
      {"wrong host", Ca().WrongHost, Trusting(), "certificate refused: hostname mismatch"},
      {"expired", Ca().Expired, Trusting(), "certificate refused: certificate has expired"},
      {"self-signed", Ca().SelfSigned, Trusting(), "certificate refused: self-signed certificate"},
      {"CA not trusted", Ca().Server, TlsOptions{},
       "certificate refused: unable to get local issuer certificate"},
  };
  int lastOctet = 161;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsServer server("127.0.0." + std::to_string(lastOctet++), Serving(c.Files));
    {
      Session s(server.Address(), server.Port());
      EXPECT_FALSE(s.Start(Ca().HostName(), c.Options));
      EXPECT_EQ(c.Want, s.tls.Error);
      EXPECT_NE(0, s.tls.Status);
      // A stream whose handshake failed carries nothing.
      char buffer[8];
      // After a failed handshake both calls return 0, whereas a write on a session that broke
      // later returns -1 (see the forged record below).
      EXPECT_EQ(0, s.tls.Read(buffer, sizeof buffer));
      EXPECT_EQ(0, s.tls.Write("USER x\r\n", 8));
    }
    Session s(server.Address(), server.Port());
    ASSERT_TRUE(s.Start(Ca().HostName(), Unverified())) << s.tls.Error;
    EXPECT_EQ("+OK kestro test server", s.Line());
  }
}

TEST_F(TlsTest, AddressesAreCheckedAgainstTheCertificateAndNotSentAsNames) {
  TlsServer server("127.0.0.165", Serving(Ca().Server));
  {
    Session s(server.Address(), server.Port());
    ASSERT_TRUE(s.Start("127.0.0.165", Trusting())) << s.tls.Error;
    EXPECT_EQ("+OK kestro test server", s.Line());
    s.Send("SNI");
    // "-" is the script's answer when the client sent no server name; TLS allows host names there,
    // not addresses.
    EXPECT_EQ("-", s.Line());
  }
  {
    Session s(server.Address(), server.Port());
    EXPECT_FALSE(s.Start("127.0.0.166", Trusting()));
    EXPECT_EQ("certificate refused: IP address mismatch", s.tls.Error);
  }
}

TEST_F(TlsTest, LaterConnectionsResumeTheSession) {
  struct Case {
    std::string Version;
    std::string Protocol;
    std::string Address;
  };
  // TLS 1.3 hands its tickets over after the handshake, TLS 1.2 within it.
  const std::vector<Case> cases = {{"TLSv1_3", "TLSv1.3", "127.0.0.166"},
                                   {"TLSv1_2", "TLSv1.2", "127.0.0.167"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Protocol);
    TlsServerOptions options = Serving(Ca().Server);
    // The cap makes the second server settle on TLS 1.2, though the client would take 1.3.
    options.MaxVersion = c.Version;
    TlsServer server(c.Address, options);
    for (int connection = 1; connection <= 3; ++connection) {
      SCOPED_TRACE("connection " + std::to_string(connection));
      Session s(server.Address(), server.Port());
      ASSERT_TRUE(s.Start(Ca().HostName(), Trusting())) << s.tls.Error;
      EXPECT_EQ(c.Protocol, s.tls.Protocol());
      // Connection 1 makes a full handshake; 2 and 3 must resume.
      EXPECT_EQ(connection > 1, s.tls.Resumed());
      // Under TLS 1.3 this read also takes in the tickets sent after the handshake. Without
      // reading, the next connection would have nothing to resume with.
      EXPECT_EQ("+OK kestro test server", s.Line());
      s.Send("QUIT");
      EXPECT_EQ("+OK bye", s.Line());
    }
  }
}

TEST_F(TlsTest, AnUnverifiedSessionIsNeverResumedUnderVerification) {
  // Resuming skips the certificate: a session made without checking it must
  // not let a checked connection through.
  TlsServer server("127.0.0.168", Serving(Ca().WrongHost));
  for (int connection = 1; connection <= 2; ++connection) {
    Session s(server.Address(), server.Port());
    ASSERT_TRUE(s.Start(Ca().HostName(), Unverified())) << s.tls.Error;
    // The second connection does resume, which proves that a session was stored. The refusal
    // further down therefore shows that the session was passed over, and not that there was none.
    EXPECT_EQ(connection > 1, s.tls.Resumed());
    EXPECT_EQ("+OK kestro test server", s.Line());
  }
  Session s(server.Address(), server.Port());
  EXPECT_FALSE(s.Start(Ca().HostName(), Trusting()));
  EXPECT_EQ("certificate refused: hostname mismatch", s.tls.Error);
}

TEST_F(TlsTest, AServerStallingInTheHandshakeFailsIt) {
  // Short, because each stalling peer below costs one full time-out.
  SetSocketTimeout(300);
  for (const StallingServer& c : StallingTlsServers()) {
    SCOPED_TRACE(c.Name);
    // Port 0 asks for a free port, which peer.Port() then tells.
    ScriptedPeer peer("127.0.0.169", 0, c.Steps);
    Session s("127.0.0.169", peer.Port());
    ASSERT_TRUE(s.socket.Connected);
    EXPECT_FALSE(s.Start(Ca().HostName(), Trusting()));
    EXPECT_EQ("TLS handshake failed: time-out", s.tls.Error);
    EXPECT_EQ(winsock::kWsaETimedOut, s.tls.Status);
  }
}

TEST_F(TlsTest, APlainServerFailsTheHandshake) {
  // Implicit TLS configured against a port that speaks in the clear.
  ScriptedPeer peer("127.0.0.177", 0, {Say("220 mail.kestro.test ESMTP ready\r\n")});
  Session s("127.0.0.177", peer.Port());
  ASSERT_TRUE(s.socket.Connected);
  EXPECT_FALSE(s.Start(Ca().HostName(), Trusting()));
  // The greeting's first bytes, "220 m", are taken for the header of a TLS record, and no TLS
  // version stands where one is expected.
  EXPECT_EQ("TLS handshake failed: wrong version number", s.tls.Error);
  EXPECT_EQ(winsock::kWsaEConnAborted, s.tls.Status);
}

TEST_F(TlsTest, ServerOfferingOnlyTls11IsRefused) {
  TlsServerOptions options = Serving(Ca().Server);
  // Lowest and highest version are the same, so the server has nothing newer to fall back on.
  options.MinVersion = options.MaxVersion = "TLSv1_1";
  options.Ciphers = "DEFAULT:@SECLEVEL=0";  // TLS 1.1 needs the weak signatures
  TlsServer server("127.0.0.170", options);
  Session s(server.Address(), server.Port());
  EXPECT_FALSE(s.Start(Ca().HostName(), Trusting()));
  // This is the alert the server sent: it found no version in common with the client's offer. The
  // refusal thus comes before a certificate is looked at.
  EXPECT_EQ("TLS handshake failed: tlsv1 alert protocol version", s.tls.Error);
}

TEST_F(TlsTest, Ipv6LoopbackCheckedByAddress) {
  TlsServer server("::1", Serving(Ca().Server));
  Session s("::1", server.Port());
  ASSERT_TRUE(s.socket.Connected) << s.socket.Status;
  // The address is given without brackets and is matched against the certificate's IP entry for
  // ::1.
  ASSERT_TRUE(s.Start("::1", Trusting())) << s.tls.Error;
  EXPECT_EQ("+OK kestro test server", s.Line());
}

TEST_F(TlsTest, StartsOnAConnectionThatBeganInTheClear) {
  TlsServerOptions options = Serving(Ca().Server);
  options.Stls = true;
  // Sent in the clear right behind the STLS reply. These bytes must neither reach the handshake
  // nor turn up later as data that came under TLS.
  options.Inject = "+OK injected\r\n";
  TlsServer server("127.0.0.172", options);
  TSocket socket;
  ASSERT_TRUE(socket.Connect(server.Address(), server.Port()));
  std::unique_ptr<TTextReader> plain = CreateTextReader(socket);
  ASSERT_TRUE(plain);
  std::string line;
  plain->ReadLine(line);
  EXPECT_EQ("+OK ready", line);
  ASSERT_EQ(6, socket.Write("STLS\r\n", 6));
  plain->ReadLine(line);
  EXPECT_EQ("+OK begin TLS", line);
  // What came behind the reply is the caller's to throw away.
  EXPECT_EQ(14, plain->Unread());
  // Dropping the reader drops those bytes with it. TLS then starts on the bare socket, whose next
  // bytes belong to the handshake.
  plain.reset();

  TTlsStream tls(socket);
  ASSERT_TRUE(tls.Handshake(Ca().HostName(), server.Port(), Trusting())) << tls.Error;
  // The server says nothing until asked, and a reader reads once when made: so
  // the first command goes out before the reader is made.
  ASSERT_EQ(6, tls.Write("CAPA\r\n", 6));
  std::unique_ptr<TTextReader> reader = CreateTextReader(tls);
  ASSERT_TRUE(reader);
  reader->ReadLine(line);
  // The echo of the command has to be the first line; had the injected text survived, it would
  // come before it.
  EXPECT_EQ("CAPA", line) << "nothing from before the handshake comes through";
}

TEST_F(TlsTest, HandshakeRefusesWhatItCannotCheck) {
  // The peer has no steps to play: it is there so that the socket connects, and the refusals need
  // nothing from it.
  ScriptedPeer peer("127.0.0.173", 0, {});
  struct Case {
    std::string Name;
    std::string Host;
    TlsOptions Options;
    std::string Want;
  };
  TlsOptions missingCa;
  missingCa.CaFile = "/nonexistent/kestro-ca.pem";
  TlsOptions emptyCa;
  // This file can be opened but holds no certificate, so the error differs from that of the
  // missing file.
  emptyCa.CaFile = "/dev/null";
  // The length of 22 covers the 16 characters of the name, the NUL and ".evil". Without it the
  // string would end at the NUL and the case would test a plain valid name.
  const std::vector<Case> cases = {
      {"no host", "", Trusting(),
       "TLS handshake failed: no host name to check the certificate against"},
      {"NUL in the host", std::string("mail.kestro.test\0.evil", 22), Trusting(),
       "TLS handshake failed: no host name to check the certificate against"},
      {"missing CA file", Ca().HostName(), missingCa,
       "cannot read the CA file /nonexistent/kestro-ca.pem: No such file or directory"},
      {"CA file without certificates", Ca().HostName(), emptyCa,
       "cannot read the CA file /dev/null: no certificate or crl found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Session s("127.0.0.173", peer.Port());
    ASSERT_TRUE(s.socket.Connected);
    EXPECT_FALSE(s.Start(c.Host, c.Options));
    EXPECT_EQ(c.Want, s.tls.Error);
    EXPECT_NE(0, s.tls.Status);
  }
  TSocket unconnected;
  TTlsStream tls(unconnected);
  // The socket was never connected, so port 110 is a mere argument here and no server is reached.
  EXPECT_FALSE(tls.Handshake(Ca().HostName(), 110, Trusting()));
  EXPECT_EQ("TLS handshake failed: not connected", tls.Error);
}

TEST_F(TlsTest, AForgedRecordEndsTheSessionWithoutShowingData) {
  TlsServer server("127.0.0.174", Serving(Ca().Server));
  Session s(server.Address(), server.Port());
  ASSERT_TRUE(s.Start(Ca().HostName(), Trusting())) << s.tls.Error;
  EXPECT_EQ("+OK kestro test server", s.Line());
  // Gives the session a recognizable text to carry first, so that the check on the error message
  // below has something to look for.
  s.Send("PASS hunter2");
  EXPECT_EQ("PASS hunter2", s.Line());
  s.Send("FORGE");
  // The forged record fails its integrity check, and its contents are not handed on: the reader
  // sees the end of the data.
  EXPECT_EQ("<end>", s.Line());
  EXPECT_EQ(winsock::kWsaEConnAborted, s.tls.Status);
  EXPECT_EQ(winsock::kWsaEConnAborted, s.socket.Status) << "a client watching the socket sees it";
  // rfind from position 0 tests for the prefix; the rest of the message is the library's wording
  // and left open.
  EXPECT_EQ(0u, s.tls.Error.rfind("TLS failure: ", 0)) << s.tls.Error;
  EXPECT_EQ(std::string::npos, s.tls.Error.find("hunter2"));
  EXPECT_EQ(-1, s.tls.Write("QUIT\r\n", 6));
}

TEST_F(TlsTest, ServerClosingEndsTheDataWithoutAnError) {
  TlsServer server("127.0.0.175", Serving(Ca().Server));
  // With and without the closing alert: many servers just close.
  for (const std::string command : {"QUIT", "UNWRAP"}) {
    SCOPED_TRACE(command);
    Session s(server.Address(), server.Port());
    ASSERT_TRUE(s.Start(Ca().HostName(), Trusting())) << s.tls.Error;
    EXPECT_EQ("+OK kestro test server", s.Line());
    s.Send(command);
    EXPECT_EQ("+OK bye", s.Line());
    EXPECT_EQ("<end>", s.Line());
    // A zero status is what sets an ordinary close apart from the forged record, where Line also
    // returns "<end>".
    EXPECT_EQ(0, s.tls.Status);
  }
}

TEST_F(TlsTest, SocketTimeOutAndDeadlineHoldUnderTls) {
  SetSocketTimeout(300);
  TlsServer server("127.0.0.176", Serving(Ca().Server));
  Session s(server.Address(), server.Port());
  ASSERT_TRUE(s.Start(Ca().HostName(), Trusting())) << s.tls.Error;
  EXPECT_EQ("+OK kestro test server", s.Line());
  char buffer[16];
  // The greeting is read and the server is waiting for a line, so nothing comes and the socket
  // time-out of 300 ends the read. These reads go straight to the stream and past the reader that
  // Line made, which is needed again at the end.
  EXPECT_EQ(0, s.tls.Read(buffer, sizeof buffer));
  EXPECT_EQ(winsock::kWsaETimedOut, s.tls.Status);
  EXPECT_FALSE(s.socket.PastDeadline);

  // Far longer than the deadline of 200, so that it must be the deadline that ends the next read.
  // Both give the same status; PastDeadline tells them apart.
  SetSocketTimeout(60000);
  s.socket.SetDeadline(200);
  EXPECT_EQ(0, s.tls.Read(buffer, sizeof buffer));
  EXPECT_EQ(winsock::kWsaETimedOut, s.tls.Status);
  EXPECT_TRUE(s.socket.PastDeadline);
  // 0 lifts the deadline, which has passed and must not hold for the exchange below.
  s.socket.SetDeadline(0);

  // A time-out loses nothing of the session, as on a plain connection.
  s.Send("still there");
  EXPECT_EQ("still there", s.Line());
}

}  // namespace
