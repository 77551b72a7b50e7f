// The reader of saved outcomes: one case per tag that a writer of this server saves.
#include <memory>

#include "common/net/message/Decoder.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

namespace {

// Builds T from the decoder through its constructor and hands it back as the base pointer, which
// compiles only while T derives from MirroredMsgOutcome. The pointer is never null, so it doesn't
// tell a caller whether the payload was read in full.
template <class T>
std::unique_ptr<MirroredMsgOutcome> Read(Decoder& dec) {
  return std::make_unique<T>(dec);
}

}  // namespace

// The tag is read first and picks the concrete type, which then reads its own payload from the
// same decoder. The caller owns the result; null means that the tag was unreadable or has no case.
std::unique_ptr<MirroredMsgOutcome> MirroredMsgOutcome::Decode(Decoder& dec, unsigned fmt) {
  uint32_t tag = 0;
  dec.Get(tag);
  // Must come before the switch, or a failed read would be dispatched on whatever tag holds.
  if (!dec.Good()) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to decode tag fmt={}", fmt);
    return nullptr;
  }
  ORVU_LOG(LogTopic::kMirroring, kLogDbg, "Decode mirror response state tag={} fmt={}", tag, fmt);
  switch (tag) {
    // The number stands twice, as case label and as template argument, and nothing here makes the
    // compiler compare the two. Keep them equal when adding a line.
    case 2001: return Read<ErrorAndEntryInfoOutcome<2001>>(dec);
    case 2005: return Read<ErrorAndEntryInfoOutcome<2005>>(dec);
    case 2037: return Read<ErrorAndEntryInfoOutcome<2037>>(dec);
    case 2053: return Read<ErrorAndEntryInfoOutcome<2053>>(dec);

    // Here the response message type has to fit the tag as well. A tag can have one case only,
    // since a duplicate label does not compile.
    case 1155: return Read<ErrCodeOutcome<SetDirTieringRespMsg, 1155>>(dec);
    case 1186: return Read<ErrCodeOutcome<SetFileS3InfoRespMsg, 1186>>(dec);
    case 1190: return Read<ErrCodeOutcome<SetFileHotSizeRespMsg, 1190>>(dec);
    case 1204: return Read<ErrCodeOutcome<recycle::RecycleDeleteFileRespMsg, 1204>>(dec);
    case 2003: return Read<ErrCodeOutcome<RmDirRespMsg, 2003>>(dec);
    case 2007: return Read<ErrCodeOutcome<UnlinkFileRespMsg, 2007>>(dec);
    case 2019: return Read<ErrCodeOutcome<TruncFileRespMsg, 2019>>(dec);
    case 2025: return Read<ErrCodeOutcome<SetAttrRespMsg, 2025>>(dec);
    case 2039: return Read<ErrCodeOutcome<RmLocalDirRespMsg, 2039>>(dec);
    case 2043: return Read<ErrCodeOutcome<MovingDirInsertRespMsg, 2043>>(dec);
    case 2047: return Read<ErrCodeOutcome<SetDirPatternRespMsg, 2047>>(dec);
    case 2049: return Read<ErrCodeOutcome<SetDentryRespMsg, 2049>>(dec);
    case 2055: return Read<ErrCodeOutcome<RefreshEntryInfoRespMsg, 2055>>(dec);
    case 2057: return Read<ErrCodeOutcome<RmDirEntryRespMsg, 2057>>(dec);
    case 2063: return Read<ErrCodeOutcome<RmRofFileInodeRespMsg, 2063>>(dec);
    case 2071: return Read<ErrCodeOutcome<HardlinkRespMsg, 2071>>(dec);
    case 2081: return Read<ErrCodeOutcome<UpdateDirParentRespMsg, 2081>>(dec);
    case 2105: return Read<ErrCodeOutcome<RemoveXAttrRespMsg, 2105>>(dec);
    case 2107: return Read<ErrCodeOutcome<SetXAttrRespMsg, 2107>>(dec);
    case 2181: return Read<ErrCodeOutcome<MigrateFileRespMsg, 2181>>(dec);
    case 2197: return Read<ErrCodeOutcome<ReMkFileFromRecyclingRespMsg, 2197>>(dec);
    case 3031: return Read<ErrCodeOutcome<AckNotifyRespMsg, 3031>>(dec);
    case 3033: return Read<ErrCodeOutcome<BumpFileVersionRespMsg, 3033>>(dec);

    case 3025: return Read<FlockOutcome<FLockEntryRespMsg, 3025>>(dec);
    case 3027: return Read<FlockOutcome<FLockRangeRespMsg, 3027>>(dec);
    case 3029: return Read<FlockOutcome<FLockAppendRespMsg, 3029>>(dec);

    // These types carry no tag argument, so in this function the label alone ties the number to
    // the type.
    case 2023: return Read<RenameOutcome>(dec);
    case 2061: return Read<MovingDentryInsertOutcome>(dec);
    case 2041: return Read<MovingFileInsertOutcome>(dec);
    case 3003: return Read<CloseFileOutcome>(dec);
    case 3039: return Read<CleanupOutcome>(dec);
    case 3048: return Read<RefreshEtageOutcome>(dec);
    case 2173: return Read<SetProjectIDOutcome>(dec);
    case 1226: return Read<LinkKvMsgOutcome>(dec);
    // Built empty and then filled through a static Encode, which is given the decoder here. This
    // is the one case that passes fmt on; elsewhere it is only logged.
    case 3001: {
      auto o = std::make_unique<OpenFileOutcome>();
      OpenFileOutcome::Encode(o.get(), dec, fmt);
      return o;
    }
    case 2059: {
      auto o = std::make_unique<LookupIntentOutcome>();
      LookupIntentOutcome::Encode(o.get(), dec);
      return o;
    }
    // Taken for a tag such as 2002, which has no case. The tag itself was read well, so the
    // decoder still counts as good and has to be failed explicitly, unlike at the early return
    // above.
    default:
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Bad mirror response state tag={} fmt={}", tag, fmt);
      dec.Fail();
      return nullptr;
  }
}
