#pragma once
// A small TCP peer on 127.0.0.N (or ::1) that plays a fixed script on one connection, for
// the faults a real server will not produce: replies cut into fragments, a close
// or a reset instead of a reply, silence, a peer that never accepts.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PeerStep {
  enum Kind { kSay, kReadLine, kReadUntil, kPause, kHangUp, kReset, kFlood, kNextConnection };
  Kind What;
  std::string Bytes;     // kSay: what to send; kReadUntil: the marker
  int Milliseconds = 0;  // kPause
  int64_t Total = 0;     // kFlood: how many bytes
};

/// Sends `bytes` in one write.
PeerStep Say(std::string bytes);
/// Waits for the next line (up to and with its LF) from the client.
PeerStep ReadLine();
/// Waits until the bytes received so far end with `marker` (e.g. "\r\n.\r\n").
PeerStep ReadUntil(std::string marker);
PeerStep Pause(int milliseconds);
/// Sends `pattern` over and over, `total` bytes in all, without holding them in
/// memory; stops early when the client closes or stops reading for 10 seconds.
/// Flooded() tells how many bytes went out.
PeerStep Flood(std::string pattern, int64_t total);
/// Closes the connection in order (the client reads 0 bytes).
PeerStep HangUp();
/// Aborts the connection (the client's next read fails with a reset).
PeerStep Reset();
/// Closes the connection (unless the script has) and plays the steps that
/// follow on the next one the client opens. The steps between a close and
/// this one are skipped.
PeerStep NextConnection();

class ScriptedPeer {
 public:
  /// Listens on `address`:`port` (0: a free port) and plays `script` on the
  /// first connection in a thread of its own. After the script the peer keeps
  /// reading until the client closes, unless the script hung up or reset. Every
  /// wait is bounded (10 seconds), so a broken test cannot hang.
  ScriptedPeer(const std::string& address, int port, std::vector<PeerStep> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int Port() const { return port_; }
  /// Waits for the script and the connection to end; every byte the client sent.
  std::string Finish();
  /// Whether a client connected at all (valid after Finish).
  bool Accepted() const { return accepted_; }
  /// The bytes sent by Flood steps so far.
  int64_t Flooded() const { return flooded_; }
  /// The connections accepted (valid after Finish).
  int Connections() const { return connections_; }
  /// What each read from the client returned, in order (valid after Finish):
  /// commands sent in one write arrive in one read.
  std::vector<std::string> Reads();

 private:
  void Run(std::vector<PeerStep> script);
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string received_;
  std::atomic<bool> accepted_{false};
  std::atomic<int64_t> flooded_{0};
  std::atomic<int> connections_{0};
  std::vector<std::string> reads_;
};

/// A listener that never accepts, with its queue filled, so that a connect to
/// it waits until the client gives up.
class UnansweredListener {
 public:
  explicit UnansweredListener(const std::string& address);
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

/// Servers that stall a TLS client's handshake after its hello: silent, half a
/// record, and one trickling a byte every 100 ms for 3 s. With a socket time-out
/// of 300 ms no single wait runs out in the last; only the bound on the whole
/// handshake makes it a time-out.
struct StallingServer {
  std::string Name;
  std::vector<PeerStep> Steps;
};
std::vector<StallingServer> StallingTlsServers();
