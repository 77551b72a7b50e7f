// One metadata file or directory of the secondary being rewritten by a resync packet: the open
// descriptor that ResyncHelper::BeginResyncFor hands out, through which the receiver writes the
// record ("user.orvu") and the extended attributes as the master has them, and then removes
// every user attribute the master did not send. The object owns the descriptor (closed on
// destruction) and lives on the stack of the worker applying one packet; not copyable, movable.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "common/toolkit/OrvuErr.h"

class ResyncingInode {
 public:
  static constexpr size_t kListBufLen = 65536;

  ResyncingInode() = default;
  explicit ResyncingInode(int fd) : fd_(fd) {}
  ~ResyncingInode();
  ResyncingInode(const ResyncingInode&) = delete;
  ResyncingInode& operator=(const ResyncingInode&) = delete;
  ResyncingInode(ResyncingInode&& other) noexcept;
  ResyncingInode& operator=(ResyncingInode&& other) noexcept;

  // Writes the record attribute (created or replaced).
  OrvuErr SetContent(const void* data, size_t len);
  // Writes one attribute under its full name.
  OrvuErr SetXattr(const char* name, const void* value, size_t len);
  // Removes the "user." attributes not written through this object; OK or InternalError (the
  // first failed removal stops the walk).
  OrvuErr ClearUnsetXAttrs();
  // The open descriptor's current path, for log lines ("<resolve error>" when unknown).
  std::string FileName() const;

  int fd() const { return fd_; }
  const std::set<std::string>& written() const { return written_; }

 private:
  void Close();

  int fd_ = -1;
  std::set<std::string> written_;
};
