#pragma once
// A node directory for the outbound pass run in-process: a fixed clock, a
// captured console, users set up directly, and a delivery that keeps copies of
// the work files as SendMail would have read them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/Xlt.h"
#include "outbound/Outbound.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "support/NodeDir.h"
#include "support/OutboundNetmail.h"

/// While one lives, the outbound pass keeps its work files on the disk, where
/// a test can make their calls fail.
class WorkFilesOnDisk {
 public:
  WorkFilesOnDisk() : saved_(std::exchange(WorkFileMemoryLimit, 0)) {}
  ~WorkFilesOnDisk() { WorkFileMemoryLimit = saved_; }
  WorkFilesOnDisk(const WorkFilesOnDisk&) = delete;
  WorkFilesOnDisk& operator=(const WorkFilesOnDisk&) = delete;

 private:
  size_t saved_;
};

class OutboundTest : public testing::Test {
 protected:
  struct Delivered {
    std::string Server, From, Recipients;
    /// The message with the value of its Message-ID line written "<id>",
    /// which keeps expected texts readable; the value itself in MessageId.
    std::string Message, MessageId;
  };
  static Delivered Take(const std::string& server, const std::string& from,
                        const std::string& recipients, std::string message) {
    std::string id;
    const std::string line = "\r\nMessage-ID: ";
    const size_t start = message.find(line);
    const size_t header = message.find("\r\n\r\n");
    if (start != std::string::npos && start < header) {
      const size_t value = start + line.size();
      const size_t end = message.find("\r\n", value);
      id = message.substr(value, end - value);
      message.replace(value, end - value, "<id>");
    }
    return {server, from, recipients, message, id};
  }

  OutboundTest() {
    NetmailPath = "netmail";
    SmtpServer = "smtp.test";
    HeloName = "gate.test";  // the right side of Message-IDs
    GateAddressText = "2:5020/1";
    GateAddress = FidoAddress{2, 5020, 1, 0};
    dir.MakeDir("netmail");
  }

  TUser& AddUser(const std::string& name, FidoAddress fido, const std::string& email) {
    auto user = std::make_unique<TUser>();
    user->Name = name;
    user->Fido = fido;
    user->EMail = email;
    UserList.push_back(std::move(user));
    return *UserList.back();
  }
  /// A table mapping the Fido byte 0x80 to the Internet byte 0xE0, and back.
  TXLT& AddTable(const std::string& name, const std::string& charset) {
    auto table = std::make_unique<TXLT>();
    table->Name = name;
    table->Charset = charset;
    for (int b = 0; b < 256; ++b)
      table->Inbound[b] = table->Outbound[b] = static_cast<unsigned char>(b);
    table->Outbound[0x80] = 0xE0;
    table->Inbound[0xE0] = 0x80;
    XltList.push_back(std::move(table));
    return *XltList.back();
  }
  void WriteNetmail(const std::string& name, const MsgHeader& header, const std::string& text) {
    dir.WriteFile("netmail/" + name, NetmailBytes(header, text));
  }
  /// Gates one netmail written as 1.msg; the message delivered, or "" when none.
  std::string Gate(const MsgHeader& header, const std::string& text) {
    WriteNetmail("1.msg", header, text);
    size_t before = deliveries.size();
    ScanNetmail();
    return deliveries.size() > before ? deliveries.back().Message : std::string();
  }
  std::string Log() const { return dir.ReadFile("KESTRO.LOG"); }

  NodeDir dir;
  platform::FixedClock clock{platform::LocalTime{2026, 12, 15, 12, 0, 0, 2}};
  platform::ScopedClock useClock{clock};
  platform::CapturingConsole console;
  platform::ScopedConsole useConsole{console};
  std::vector<Delivered> deliveries;
  bool accept = true;
  ScopedDelivery useDelivery{[this](const std::string& server, const std::string& from,
                                    const std::string& recipientFile,
                                    const std::string& messageFile) {
    deliveries.push_back(
        Take(server, from, ReadThroughFiles(recipientFile), ReadThroughFiles(messageFile)));
    return accept;
  }};
};
