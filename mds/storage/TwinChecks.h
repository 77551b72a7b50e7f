#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

// Names known to be linked to their own entry-id file: a lookup takes such a name's record as
// its own without the two stats that MetaStore::NameMissesItsTwin pays (a seventh of a stat's
// server CPU). A name is known once this store linked it itself (MakeFile) or a check found it
// so; nothing the store does afterwards links a name to another entry-id file while its record
// keeps the old id, so the record's id, read afresh by every lookup, is part of the key. What
// changes the tree beneath the store (a resync) forgets every store's names (ForgetAll); damage
// done offline is met by the first lookup after a start, as the table starts empty.
//
// A slot holds one key's hash, two slots to a bucket: a later name may push an earlier one out,
// which is then looked at on disk again. The memory is fixed (kSlots words, 4 MiB); a false
// match needs two 64-bit hashes alike.
class TwinChecks {
 public:
  TwinChecks();

  // Taken before whatever proves the link, so that a ForgetAll in between leaves the proof
  // under a key no later lookup makes.
  static uint64_t KeyOf(std::string_view dentries, std::string_view name, std::string_view eid);
  bool Known(uint64_t key) const;
  void Remember(uint64_t key);

  // The tree beneath the stores changed without them: no name stays known.
  static void ForgetAll();

 private:
  static constexpr unsigned kSlotBits = 19;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;

  static size_t BucketOf(uint64_t key) { return static_cast<size_t>(key >> (64 - kSlotBits + 1)) << 1; }

  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  static std::atomic<uint64_t> epoch_;
};
