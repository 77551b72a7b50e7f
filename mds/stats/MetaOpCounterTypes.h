// The kinds of metadata operations the server counts per client and per user. Slot 0 of every
// counter set is the total; slot t counts kind t. Kinds without a counting handler keep a slot
// (readers index by kind) that stays 0.
#pragma once

#include <cstdint>

enum MetaOpCounterTypes : int {
  MetaOpCounter_OpsSum = 0,
  MetaOpCounter_Ack = 1,
  MetaOpCounter_Close = 2,
  MetaOpCounter_GetEntryInfo = 3,
  MetaOpCounter_NodeInfo = 4,
  MetaOpCounter_FindOwner = 5,
  MetaOpCounter_Link = 6,
  MetaOpCounter_MkDir = 7,
  MetaOpCounter_CreateFile = 8,
  MetaOpCounter_ReadDir = 9,
  MetaOpCounter_RefreshEntryInfo = 10,
  MetaOpCounter_RequestMetaData = 11,
  MetaOpCounter_RmDir = 12,
  MetaOpCounter_RmLink = 13,
  MetaOpCounter_MvDirIns = 14,
  MetaOpCounter_MvFileIns = 15,
  MetaOpCounter_Open = 16,
  MetaOpCounter_Rename = 17,
  MetaOpCounter_SetChannelDirect = 18,
  MetaOpCounter_SetAttr = 19,
  MetaOpCounter_SetDirPattern = 20,
  MetaOpCounter_Stat = 21,
  MetaOpCounter_StatFs = 22,
  MetaOpCounter_Trunc = 23,
  MetaOpCounter_Symlink = 24,
  MetaOpCounter_Unlink = 25,
  MetaOpCounter_LookupIntentSimple = 26,
  MetaOpCounter_LookupIntentStat = 27,
  MetaOpCounter_LookupIntentRevalidate = 28,
  MetaOpCounter_LookupIntentOpen = 29,
  MetaOpCounter_LookupIntentCreate = 30,
  MetaOpCounter_MkFs = 31,
  MetaOpCounter_Hardlink = 32,
  MetaOpCounter_FLockAppend = 33,
  MetaOpCounter_FLockEntry = 34,
  MetaOpCounter_FLockRange = 35,
  MetaOpCounter_UpdateDirParent = 36,
  MetaOpCounter_ListXAttr = 37,
  MetaOpCounter_GetXAttr = 38,
  MetaOpCounter_RemoveXAttr = 39,
  MetaOpCounter_SetXAttr = 40,
};

// Slots of a counter set on this server: the total plus one per kind.
constexpr int kMetaOpCounterSlots = 41;

// The kind a lookup counts under, by the priority of its intent bits: create (0x2), open (0x8),
// revalidate (0x1), stat (0x10 or 0x20), else a plain lookup.
constexpr MetaOpCounterTypes LookupIntentOpCounterType(uint32_t intent_flags) {
  if (intent_flags & 0x2) return MetaOpCounter_LookupIntentCreate;
  if (intent_flags & 0x8) return MetaOpCounter_LookupIntentOpen;
  if (intent_flags & 0x1) return MetaOpCounter_LookupIntentRevalidate;
  if (intent_flags & (0x10 | 0x20)) return MetaOpCounter_LookupIntentStat;
  return MetaOpCounter_LookupIntentSimple;
}
