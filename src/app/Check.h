#pragma once
// CHECK: the configuration and the mail servers looked over, without a run.

/// The exit code when CHECK found an error.
inline constexpr int kExitCheckFailed = 5;

/// Checks KESTRO.INI (every problem, one line each), then the SMTP servers
/// (the general one and each user's own, each distinct one once) and each
/// user's POP3 server: connect, TLS with the configured verification, log in,
/// QUIT. No mail is sent or fetched. Writes to the console only: no log line,
/// no run lock, no file created or changed, and no password shown. One "OK: "
/// line per server that passed, a closing "CHECK: " line. Returns 0 when no
/// ERROR line was shown (warnings allowed), else kExitCheckFailed.
int RunCheck();
