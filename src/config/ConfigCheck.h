#pragma once
// The configuration check of CHECK: KESTRO.INI walked whole, every problem
// collected, where a real run would stop at the first missing key.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class IniFile;
}

/// Every problem of the configuration in `ini`, one line each: "ERROR: " for
/// what makes a run fail or lose its way (a missing key, a directory that is
/// missing or cannot be written, a table or text file that cannot be read, a
/// value that does not parse), "WARNING: " for what is likely a mistake (an
/// unknown key or section, TLS Verify=No...). Every line names the section and
/// the key: "ERROR: [User 2] Home: the directory /x does not exist". In the
/// order [General], the users, [XLT], then the sections nobody reads. Empty
/// when all is well.
///
/// Call ReadConfigForCheck(ini) first: the values are judged by the same
/// parsers a run uses. The charset tables are loaded into XltList on the way
/// (that is how a table is known to load). Directories and files are only
/// looked at; the value of a key is shown only for keys that hold no password,
/// and never for an unknown key, which may be a misspelt password key.
std::vector<std::string> CheckConfigFile(const platform::IniFile& ini);
/// The same, with `machineName` taken for this machine's name (platform::
/// MachineName()), which an empty HELO greets with.
std::vector<std::string> CheckConfigFile(const platform::IniFile& ini,
                                         const std::string& machineName);

/// N of a section name "User N" (in any letter case, N without leading zeros,
/// as the run names the sections); 0 for any other name.
int64_t UserSectionNumber(const std::string& section);

/// A host the connection to which never leaves this machine, as written.
bool IsLoopbackName(const std::string& host);

/// "host:port", or "[host]:port" for an IPv6 address.
std::string HostAndPort(const std::string& host, int port);
