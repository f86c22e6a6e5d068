// kestro_tls_client: a Windows console program for the TLS tests run under
// Wine. The servers are Linux programs, so the test itself runs on Linux
// (tests/tls/TlsUnderWineTest.cpp); this program is its Windows end. It opens
// connections through TTlsStream as the mail clients do and tells on standard
// output, one line each, what happened:
//
//   kestro_tls_client <address> <port> <host> <mode> <ca-file or -> <connections> [step...]
//
// mode: "verify" or "unverified", with "+stls" to start in the clear and send
// STLS first (what the server sent behind its reply is counted and dropped),
// and "+t<ms>" for the socket time-out from the start.
// Each connection: the handshake ("handshake ok <protocol> resumed=<0|1>" or
// "handshake failed status=<n> error=<text>" and what a read and a write then
// give), the greeting, and the steps:
//   TIMEOUT=<ms>   sets the socket time-out
//   DEADLINE=<ms>  sets the socket's deadline (0 lifts it)
//   READ           one read straight from the stream: "read <n> status=<n> past=<0|1>"
//   anything else  is sent as a line, and the reply read as a line
// A line read is "line <text>", or "end status=<n> socket=<n> error=<text>"
// when the data has ended.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/TSocket.h"
#include "net/TTextReader.h"
#include "tls/TTlsStream.h"

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Int(long value) {
  return std::to_string(value);
}

struct Connection {
  TSocket Socket;
  TTlsStream Tls{Socket};
  std::unique_ptr<TTextReader> Reader;

  void ReadLine() {
    if (!Reader) Reader = CreateTextReader(Tls);
    std::string line;
    if (Reader) Reader->ReadLine(line);
    if (!Reader || (Reader->EndOfData && line.empty())) {
      Say("end status=" + Int(Tls.Status) + " socket=" + Int(Socket.Status) +
          " error=" + Tls.Error);
    } else {
      Say("line " + line);
    }
  }

  void Send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    const int32_t n = Tls.Write(bytes.data(), int32_t(bytes.size()));
    if (n != int32_t(bytes.size())) Say("write " + Int(n) + " status=" + Int(Tls.Status));
  }
};

// Starts TLS in the middle of a clear-text session: the greeting, STLS, the
// reply; the bytes behind it are dropped with the reader.
bool StartInTheClear(Connection& c) {
  std::unique_ptr<TTextReader> plain = CreateTextReader(c.Socket);
  if (!plain) return false;
  std::string line;
  plain->ReadLine(line);
  Say("plain " + line);
  if (c.Socket.Write("STLS\r\n", 6) != 6) return false;
  plain->ReadLine(line);
  Say("plain " + line + " unread=" + Int(plain->Unread()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    Say("usage: kestro_tls_client address port host mode ca-file connections [step...]");
    return 2;
  }
  const std::string address = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string host = argv[3];
  const std::string mode = argv[4];
  TlsOptions options;
  options.Verify = mode.rfind("verify", 0) == 0;
  if (std::string(argv[5]) != "-") options.CaFile = argv[5];
  const bool stls = mode.find("+stls") != std::string::npos;
  const int connections = std::atoi(argv[6]);
  if (const size_t t = mode.find("+t"); t != std::string::npos)
    SetSocketTimeout(std::atoi(mode.c_str() + t + 2));

  for (int n = 0; n < connections; ++n) {
    Connection c;
    if (!c.Socket.Connect(address, port)) {
      Say("connect failed status=" + Int(c.Socket.Status));
      return 1;
    }
    if (stls && !StartInTheClear(c)) {
      Say("STLS failed status=" + Int(c.Socket.Status));
      return 1;
    }
    if (!c.Tls.Handshake(host, port, options)) {
      Say("handshake failed status=" + Int(c.Tls.Status) + " error=" + c.Tls.Error);
      char buffer[8];
      const int32_t read = c.Tls.Read(buffer, sizeof buffer);
      const int32_t written = c.Tls.Write("USER x\r\n", 8);
      Say("after failure read=" + Int(read) + " write=" + Int(written));
      continue;
    }
    Say("handshake ok " + c.Tls.Protocol() + " resumed=" + Int(c.Tls.Resumed()));
    // After STLS the server waits for a command: the first step goes out
    // before anything is read.
    if (!stls) c.ReadLine();
    for (int i = 7; i < argc; ++i) {
      const std::string step = argv[i];
      if (step.rfind("TIMEOUT=", 0) == 0) {
        SetSocketTimeout(std::atoi(step.c_str() + 8));
      } else if (step.rfind("DEADLINE=", 0) == 0) {
        c.Socket.SetDeadline(std::atoi(step.c_str() + 9));
      } else if (step == "READ") {
        char buffer[16];
        const int32_t read = c.Tls.Read(buffer, sizeof buffer);
        Say("read " + Int(read) + " status=" + Int(c.Tls.Status) +
            " past=" + Int(c.Socket.PastDeadline));
      } else {
        c.Send(step);
        c.ReadLine();
      }
    }
  }
  return 0;
}
