/*
 * Reads, writes, lists and removes extended attributes of local files by path, turning errno into
 * OrvuErr. SetUserXattr, RemoveUserXattr and ListUserXattrs speak of names without the local
 * prefix and add or strip it themselves, while GetXattr and ListXattrs use the full local name.
 * MapCommon holds the shared error mapping; what it leaves over is decided in each function,
 * mostly as a logged InternalError.
 */
#include "mds/storage/XattrTk.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "mds/storage/StoreLog.h"
#include "mds/storage/StoreSys.h"

namespace xattr {

namespace {

// The error numbers every call maps alike; anything else is the caller's to decide.
bool MapCommon(int err, OrvuErr* out) {
  // On false `out` is left unset, so a caller must choose its own error before using it.
  switch (err) {
    case ENOENT:
      *out = OrvuErr::DontExist;
      return true;
    case EIO:
      *out = OrvuErr::IoError;
      return true;
    // Both mean a size that does not fit: E2BIG a value too large to store, ERANGE a buffer too
    // small for the result.
    case E2BIG:
    case ERANGE:
      *out = OrvuErr::NumericalValueOutOfRange;
      return true;
    case ENODATA:
      *out = OrvuErr::NoDataAvailable;
      return true;
    default:
      return false;
  }
}

}  // namespace

OrvuErr SetUserXattr(const std::string& path, const std::string& name, const void* value, size_t size, int flags) {
  std::string local = std::string(kUserXattrPrefix) + name;
  if (storesys::Setxattr(path, local.c_str(), value, size, flags) == 0) return OrvuErr::OK;
  // Copied at once, because later library calls, such as those that build the log line, may change
  // errno.
  int err = errno;
  OrvuErr res;
  if (MapCommon(err, &res)) return res;
  switch (err) {
    // EEXIST arises when `flags` holds XATTR_CREATE and the name is already there; with
    // XATTR_REPLACE a missing name gives ENODATA, which MapCommon has answered as NoDataAvailable.
    case EEXIST:
      return OrvuErr::AlreadyExist;
    case ENOSPC:
      return OrvuErr::NoSpaceLeft;
    case EROFS:
      return OrvuErr::ReadonlyFilesystem;
    default:
      STORE_LOG("SetUserXattr", kLogWarn, "Failed to set xattr path={} name={} err={}", storelog::Esc(path),
                storelog::Esc(name), std::strerror(err));
      return OrvuErr::InternalError;
  }
}

OrvuErr RemoveUserXattr(const std::string& path, const std::string& name) {
  std::string local = std::string(kUserXattrPrefix) + name;
  if (storesys::Removexattr(path, local.c_str()) == 0) return OrvuErr::OK;
  int err = errno;
  OrvuErr res;
  if (MapCommon(err, &res)) return res;
  if (err == EROFS) return OrvuErr::ReadonlyFilesystem;
  STORE_LOG("RemoveUserXattr", kLogWarn, "Failed to remove xattr path={} name={} err={}", storelog::Esc(path),
            storelog::Esc(name), std::strerror(err));
  return OrvuErr::InternalError;
}

ListResult ListXattrs(const std::string& path) {
  ListResult res;
  // A size of 0 only asks for the length of the list; the names are fetched by a second call
  // below.
  ssize_t want = storesys::Listxattr(path, nullptr, 0);
  if (want < 0) {
    int err = errno;
    if (err == ENOENT) {
      STORE_LOG("ListXattrs", kLogDbg, "Found no xattr path={}", storelog::Esc(path));
      res.err = OrvuErr::DontExist;
    } else {
      STORE_LOG("ListXattrs", kLogWarn, "Failed to list xattr path={} err={}", storelog::Esc(path),
                std::strerror(err));
      res.err = OrvuErr::InternalError;
    }
    return res;
  }
  std::vector<char> buf;
  try {
    buf.resize(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    res.err = OrvuErr::InternalError;
    return res;
  }
  // An empty list must skip the second call: with size 0 it would again be a length query and fill
  // nothing. A list that grew since the first call fails with ERANGE and is answered as
  // NumericalValueOutOfRange, without a retry.
  ssize_t got = want == 0 ? 0 : storesys::Listxattr(path, buf.data(), buf.size());
  if (got < 0) {
    int err = errno;
    // ENODATA is no expected answer to a listing, so the mapped value is overwritten below and the
    // case is logged.
    if (MapCommon(err, &res.err) && err != ENODATA) return res;
    STORE_LOG("ListXattrs", kLogWarn, "Failed to list xattr path={} err={}", storelog::Esc(path),
              std::strerror(err));
    res.err = OrvuErr::InternalError;
    return res;
  }
  // The list may have shrunk between the two calls; never read past what was fetched.
  size_t end = static_cast<size_t>(got) < buf.size() ? static_cast<size_t>(got) : buf.size();
  size_t start = 0;
  // Runs one step past the data so that a last name without terminator is kept too; `i == end` is
  // tested first, so buf[end] is not read. For "ab\0c\0" (end 5), i = 2 yields "ab", i = 4 yields
  // "c", and at i = 5 start is 5 too, so no empty name is added.
  for (size_t i = 0; i <= end; ++i) {
    if (i == end || buf[i] == '\0') {
      if (i > start) res.names.emplace_back(buf.data() + start, i - start);
      start = i + 1;
    }
  }
  return res;
}

ListResult ListUserXattrs(const std::string& path) {
  ListResult all = ListXattrs(path);
  if (all.err != OrvuErr::OK) return all;
  ListResult res;
  for (auto& name : all.names) {
    // Attributes outside the prefix are dropped silently; the names returned can go straight to
    // RemoveUserXattr, but GetXattr needs the prefix put back.
    if (name.size() >= kUserXattrPrefixLen && name.compare(0, kUserXattrPrefixLen, kUserXattrPrefix) == 0) {
      res.names.push_back(name.substr(kUserXattrPrefixLen));
    }
  }
  return res;
}

namespace {

// Most reads find no value or a small one (a default ACL that is not there, a user attribute):
// they are answered from a stack buffer, and only a larger value costs a buffer of the caller's
// full size.
constexpr size_t kProbeBytes = 4096;

ValueResult GetFailed(int err, const std::string& path, const std::string& localName) {
  ValueResult res;
  if (MapCommon(err, &res.err)) return res;
  STORE_LOG("GetXattr", kLogWarn, "Failed to get xattr path={} name={} err={}", storelog::Esc(path),
            storelog::Esc(localName), std::strerror(err));
  res.err = OrvuErr::InternalError;
  return res;
}

}  // namespace

ValueResult GetXattr(const std::string& path, const std::string& localName, size_t size) {
  ValueResult res;
  // With size 65536, a 100-byte value is answered from the probe, while a 5000-byte one fails it
  // with ERANGE and is read again below. A size of 4096 or less skips the probe, so a value above
  // the caller's limit is not returned.
  if (size > kProbeBytes) {
    char probe[kProbeBytes];
    const ssize_t len = storesys::Getxattr(path, localName.c_str(), probe, sizeof(probe));
    if (len >= 0) {
      res.length = len;
      res.value.assign(probe, probe + len);
      return res;
    }
    // Only ERANGE says that the value exists but outgrew the probe; other errors would not be
    // cured by a larger buffer.
    if (errno != ERANGE) return GetFailed(errno, path, localName);
  }
  std::vector<char> buf;
  if (size > 0) {
    try {
      buf.resize(size);
    } catch (const std::bad_alloc&) {
      res.err = OrvuErr::InternalError;
      return res;
    }
  }
  // With size 0 this is a pure length query: `length` is set and `value` stays empty. A value
  // longer than a non-zero size fails with ERANGE and comes back as NumericalValueOutOfRange, not
  // cut short.
  ssize_t len = storesys::Getxattr(path, localName.c_str(), size > 0 ? buf.data() : nullptr, size);
  if (len < 0) return GetFailed(errno, path, localName);
  res.length = len;
  if (size > 0) {
    // Cuts the buffer to the bytes really read, so that its zero-filled rest does not pass for
    // part of the value.
    buf.resize(static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size);
    res.value = std::move(buf);
  }
  return res;
}

}  // namespace xattr
