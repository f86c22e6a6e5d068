#pragma once
// One run of the gateway: banner, command line, configuration, one pass, the
// counters written back, an exit code.

/// The whole run; returns the exit code (0 normal, help, usage, too many
/// arguments, CHECK without errors; 1 log or unhandled failure; 2 and 3
/// configuration errors; 4 another run holds the directory; 5 CHECK found errors).
int RunGateway(int argc, const char* const* argv);

void ScanMode();
void PopMode();
