#include "common/net/message/LockDetails.h"

#include <fmt/format.h>

std::string FlockFlagLetters(int32_t flags) {
  std::string letters;
  if (flags & kFlockUnlock) letters += 'u';
  if (flags & kFlockShared) letters += 's';
  if (flags & kFlockExclusive) letters += 'x';
  if (flags & kFlockCancel) letters += 'c';
  if (!(flags & kFlockNoWait)) letters += 'w';
  return letters;
}

std::string EntryLockDetails::ToStr() const {
  return fmt::format("(client={} fd={} pid={} id={} flags={}({}))", client_id, fd, pid, lock_id, flags,
                     FlockFlagLetters(flags));
}

std::string RangeLockDetails::ToStr() const {
  return fmt::format("(client={} pid={} id={} range={}-{} flag={}({}))", client_id, pid, lock_id, start, end, flags,
                     FlockFlagLetters(flags));
}
