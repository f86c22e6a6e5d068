/*
 * Gives the process a private working directory and a quiet console, once, then writes inputs
 * there by relative name.
 */
#include "FuzzSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "platform/Console.h"

namespace {

platform::NullConsole silent;

}  // namespace

void FuzzSetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  char pattern[] = "/tmp/kestro-fuzz-XXXXXX";
  if (!mkdtemp(pattern) || chdir(pattern) != 0) abort();
  // Static, so the object is not destroyed when this call returns.
  static platform::ScopedConsole console(silent);
}

void WriteInput(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}
