#pragma once
// The unique ids of the messages fetched from a mailbox that keeps its mail,
// per account, kept in KESTRO.UID beside KESTRO.INI from one run to the next.
// Nothing here is bound to one protocol: an account is any key the caller
// makes (the POP3 client uses the log-in and the host), an id any printable
// ASCII word.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern const char* const kFetchedIdsFile;

/// Ids held compactly: one block of text and where each id ends, a few bytes
/// per id beyond its characters.
class IdList {
 public:
  void Add(std::string_view id);
  size_t Size() const { return ends_.size(); }
  /// The characters of all ids together.
  size_t Bytes() const { return text_.size(); }
  std::string_view operator[](size_t index) const;
  /// Sorts the ids, so that Contains can find them; later Adds undo it.
  void Sort();
  bool Contains(std::string_view id) const;
  /// Whether some id comes twice (after Sort).
  bool HasDuplicates() const;

 private:
  std::string text_;
  std::vector<uint32_t> ends_;
  std::vector<uint32_t> sorted_;  // the indexes in the order of their ids
};

/// Maps an account as it stands in the file (perhaps in a form an earlier
/// version wrote) to the key it has now. Empty: stored as is.
using AccountKeyOf = std::function<std::string(const std::string& stored)>;

/// What the file holds for one account.
struct FetchedRecord {
  IdList Ids;          // sorted
  bool Known = false;  // the file has a record of the account, maybe empty
  // Part of the record stands under an older form of the key: saving it
  // again writes it under the new one.
  bool Rekeyed = false;
};

enum class FetchedLoad {
  Loaded,      // `record` holds the account's ids (none if there are none)
  Unreadable,  // the file exists but cannot be read (logged)
  TooLarge,    // the account's record goes beyond the bounds given
};

/// The ids recorded for `account`, whatever form of its key they stand under.
/// Memory stays within the bounds: a record of more than `maxIds` ids or
/// `maxBytes` characters is not loaded. The caller must not go on as if nothing
/// was fetched when the answer is not Loaded.
FetchedLoad LoadFetchedIds(const std::string& account, const AccountKeyOf& keyOf, size_t maxIds,
                           size_t maxBytes, FetchedRecord& record);
/// Replaces the record of `account` (under any form of its key) with `ids`,
/// under the key `account`, keeping every other account's. The record is
/// written even when empty, so that a later load tells "nothing fetched is
/// left" from "never recorded". The new file is complete and on the disk
/// before it takes the name, and is never written through a link. False with
/// the system's error code.
bool SaveFetchedIds(const std::string& account, const AccountKeyOf& keyOf,
                    const std::vector<std::string>& ids, int32_t& error);
