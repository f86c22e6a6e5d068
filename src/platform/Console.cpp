#include "platform/Console.h"

namespace platform {
namespace {

// Null until a test installs a console of its own.
Console* current = nullptr;

}  // namespace

Console& Con() {
  return current ? *current : StandardConsole();
}

ScopedConsole::ScopedConsole(Console& console) : previous_(current) {
  current = &console;
}
ScopedConsole::~ScopedConsole() {
  current = previous_;
}

}  // namespace platform
