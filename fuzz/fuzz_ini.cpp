// The INI reader and writer on arbitrary files: reads of every key the gateway
// asks for, then a write-back, must neither crash nor lose the other lines.
#include <string>

#include "FuzzSupport.h"
#include "platform/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSetUp();
  WriteInput("KESTRO.INI", data, size);
  platform::IniFile ini("KESTRO.INI");
  for (const char* key : {"Address", "NetmailPath", "SMTP", "RRQ", "Help", "Users"}) {
    ini.ReadString("General", key, "");
  }
  ini.ReadInteger("General", "Users", 0);
  ini.ReadInteger("User 1", "POP Lastread", 0);
  ini.ReadString("XLT", "Table 1", "");
  ini.WriteInteger("User 1", "Bytes In", 12345);
  ini.WriteInteger("User 2", "Msgs Out", -7);
  try {
    ini.UpdateFile();
  } catch (...) {
  }
  platform::IniFile again("KESTRO.INI");
  if (again.ReadInteger("User 1", "Bytes In", 0) != 12345) __builtin_trap();
  return 0;
}
