// Lookup with intents (LookupIntentMsg, 2059; reply LookupIntentRespMsg, 2060): one request
// resolves a name in a directory and, as the client asks, creates the file, compares the entry
// with the client's, returns its attributes and opens it, with or without a session file, in
// that order. Each intent writes its result into a LookupIntentOutcome; most failures end the
// run and keep what was gathered. On the primary of a mirrored parent a created file or a new
// session file makes the request go to the secondary with the entry id, stripe pattern,
// session-file id and times the primary chose. A request object belongs to the worker that runs
// it.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "common/net/message/FileS3Info.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/stats/MetaOpCounterTypes.h"
#include "mds/storage/DiskFileInode.h"

class LookupIntentMsgEx
    : public MirroredMessage<LookupIntentMsg, std::tuple<DirIDLock, ParentNameLock, FileIDLock>> {
 public:
  static constexpr uint32_t kOpenFlagTrunc = 0x10;
  static constexpr size_t kMaxNameLen = 255;

  LookupIntentMsgEx();
  bool Process(NetMessage::RespCtx& ctx) override;

  MetaOpCounterTypes GetOpCounterType() const { return LookupIntentOpCounterType(intent); }
  // InvalidArgument for ".", "..", or a name holding "/" or NUL; NameTooLong above 255 bytes.
  static OrvuErr CheckName(const std::string& name);
  // What a failed open answers in place of the file's pattern.
  static std::unique_ptr<StripePattern> PlaceholderPattern();

 protected:
  std::tuple<DirIDLock, ParentNameLock, FileIDLock> Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return pei.IsMirrored(); }

 private:
  using PatternRef = std::shared_ptr<StripePattern>;

  OrvuErr Lookup(EntryInfo* entry, bool& outdated, bool& rof);
  OrvuErr Create(EntryInfo* entry, bool isSecondary);
  std::pair<OrvuErr, PatternRef> Open(EntryInfo* entry, std::string* fh, PathInfo* pathInfo, unsigned long* projectId,
                                      bool isSecondary);
  std::pair<OrvuErr, PatternRef> RoOpen(EntryInfo* entry, std::string* fh, PathInfo* pathInfo,
                                        unsigned long* projectId, bool isSecondary, bool entrySupplied);
  OrvuErr Stat(EntryInfo* entry, StatData& stat, bool flag);
  OrvuErr Revalidate(EntryInfo* entry);
  // The parent's bucket-link admission of a create or open; OK or PermissionDenied.
  OrvuErr CheckParentLink(std::shared_ptr<DirInode>& dir);
  // Answers at once, before the framework: only the intents' results, no entry.
  void Refuse(NetMessage::RespCtx& ctx, OrvuErr err);

  std::string new_entry_id_;
  DiskFileInode inode_;  // the found dentry's inlined inode, or the new file's record
  FileS3Info s3_ = FileS3Info::Empty();
};
