#pragma once
// The unique ids (UIDL) of the messages fetched in keep mode, per POP3 account,
// kept in KESTRO.UID beside KESTRO.INI from one run to the next.

#include <cstdint>
#include <set>
#include <string>

extern const char* const kFetchedIdsFile;

/// The ids recorded for `account` (the POP value as written). Empty when the
/// file or the account is not there yet. False (logged) when the file exists
/// but cannot be read: the caller must not go on as if nothing was fetched.
bool LoadFetchedIds(const std::string& account, std::set<std::string>& ids);
/// Replaces the ids of `account` with `ids`, keeping every other account's.
/// The new file is complete and on the disk before it takes the name, and is
/// never written through a link. False with the system's error code.
bool SaveFetchedIds(const std::string& account, const std::set<std::string>& ids, int32_t& error);
