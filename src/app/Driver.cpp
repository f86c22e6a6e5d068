#include "app/Driver.h"

#include <cerrno>
#include <exception>
#include <string>

#include "app/Check.h"
#include "config/Config.h"
#include "fetch/Fetch.h"
#include "inbound/Inbound.h"
#include "inbound/MsgIdCounter.h"
#include "log/Logger.h"
#include "outbound/Outbound.h"
#include "platform/Console.h"
#include "platform/FileApi.h"
#include "platform/Platform.h"
#include "util/TDosStream.h"
#include "util/TextFunctions.h"

namespace {

constexpr const char* kBanner = "Kestro v1.4 (Win32) - The Internet <-> Fido Gateway";
constexpr const char* kHelpFile = "KESTRO.HLP";
constexpr const char* kRunLockFile = "KESTRO.LCK";
// Another run holds the node directory.
constexpr int kExitBusy = 4;

// There is no desktop shell to open the help document with: a console user
// gets it printed, as long as it is text. A binary help file is left alone.
void ShowHelpDocument() {
  TDosStream file(kHelpFile, ModeRead);
  if (file.Error != 0) return;
  std::string text;
  char buffer[16384];
  for (;;) {
    int32_t n = file.Read(buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.find('\0') != std::string::npos) return;
  size_t eof = text.find('\x1A');
  if (eof != std::string::npos) text.resize(eof);
  platform::Console& console = platform::Con();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      console.WriteLine(text.substr(start));
      break;
    }
    console.WriteLine(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
}

void StartHelp() {
  platform::Con().WriteLine("Starting Help engine");
  ShowHelpDocument();
}

void ShowUsage() {
  platform::Console& console = platform::Con();
  console.WriteLine("Usage: Kestro [POP|/?");
  console.WriteLine(" POP - checks all POP3 servers metioned in the configuration file");
  console.WriteLine(" CHECK - checks the configuration file and the mail servers");
  console.WriteLine("  /? - Run KESTRO Help");
}

int Run(int argc, const char* const* argv) {
  platform::Con().WriteLine(kBanner);
  bool popMode = false;
  if (argc > 2) return 0;
  if (argc == 2) {
    const std::string argument = UpperCase(argv[1]);
    if (argument == "POP") {
      popMode = true;
    } else if (argument == "CHECK") {
      // Before the run lock: a check changes nothing, so it may look over a
      // node directory while a run works in it.
      return RunCheck();
    } else if (argument == "/?" || argument == "/H") {
      StartHelp();
      return 0;
    } else {
      ShowUsage();
      return 0;
    }
  }
  // One run at a time per node directory: the work files have fixed names and
  // the counters are read at the start and written at the end. The lock goes
  // with the process, so a killed run never blocks the next one.
  TDosStream lock(kRunLockFile, ModeCreate);
  if (lock.Error != 0) {
    if (lock.Error == EWOULDBLOCK) {
      WriteLog("ERROR: Another run of the gateway is working in this directory, this run ends");
      return kExitBusy;
    }
    WriteLog("ERROR: Could not create the run lock " + std::string(kRunLockFile) + " (" +
             platform::ErrorText(lock.Error) + ")");
    return 1;
  }
  UserList.clear();
  LoadConfig();
  if (popMode) {
    PopMode();
  } else {
    ScanMode();
  }
  SaveCounters();
  // Every message was kept, but none will come in until the sysop acts.
  if (MsgIdsUsedUp()) return kExitMsgIdsUsedUp;
  return 0;
}

}  // namespace

void ScanMode() {
  platform::Console& console = platform::Con();
  console.WriteLine("Scanning Netmail...");
  ScanNetmail();
  // The netmail scan's counter does not end its own line.
  console.WriteLine("");
  console.WriteLine("Scanning Mail Boxes...");
  ScanMailboxes();
}

void PopMode() {
  CheckMailboxes();
}

int RunGateway(int argc, const char* const* argv) {
  InstallMonthNames();
  int code = 0;
  try {
    code = Run(argc, argv);
  } catch (const platform::RunEnd& end) {
    code = end.Code;
  } catch (const platform::Failure& failure) {
    platform::Con().WriteLine(failure.what());
    code = 1;
  } catch (const std::exception& failure) {
    platform::Con().WriteLine(std::string("ERROR: ") + failure.what());
    code = 1;
  }
  platform::Con().Flush();
  return code;
}
