/*
 * Decides which state of a bucket link may follow which, merges partial updates into a record,
 * copies records and prints them. ChangeTo asks Accepted for a verdict and stores the new byte
 * only if it is yes and the call is not a dry run. Update does not pass through that check: it
 * assigns the sender's state as it stands. Nothing here takes link_lock, so callers serialise
 * access themselves.
 */
#include "common/net/message/s3link/BucketLink.h"

#include <fmt/format.h>

#include <iterator>

#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/toolkit/Assert.h"
#include "common/toolkit/Log.h"

namespace s3link {

namespace {

// The numbers are not those of the export scope: 1 is All here but None there, so the two switches
// cannot be merged.
std::string ImportScopeText(const ImportConfig& c) {
  switch (c.scope) {
    case 1: return "All";
    case 2: return "Pattern=" + c.pattern;
    case 3: return "Prefix=" + c.prefix;
    case 4: return "None";
    default: return "Invalid";
  }
}

const char* PreloadText(uint8_t preload) {
  switch (preload) {
    case 1: return "Meta";
    case 2: return "Meta+Data";
    case 3: return "DataAsync";
    default: return "Invalid";
  }
}

// Scopes 4 and 6 print pattern, 5 and 7 print prefix; a string that the scope does not use stays
// out of the text.
std::string ExportScopeText(const ExportConfig& c) {
  switch (c.scope) {
    case 1: return "None";
    case 2: return "All";
    case 3: return "DirtyOnly";
    case 4: return "Pattern=" + c.pattern;
    case 5: return "Prefix=" + c.prefix;
    case 6: return "DirtyWithPattern=" + c.pattern;
    case 7: return "DirtyWithPrefix=" + c.prefix;
    default: return "Invalid";
  }
}

std::string NamingText(const ExportConfig& c) {
  switch (c.name) {
    case 1: return "Same";
    case 2: return "Suffix=" + c.suffix;
    default: return "Invalid";
  }
}

// Unlike the scope, preload and name bytes, 0 is a valid value here and the default.
const char* EtagText(uint8_t etag_scope) {
  switch (etag_scope) {
    case 0: return "DontCheckETag";
    case 1: return "CheckETag";
    default: return "Invalid";
  }
}

}  // namespace

std::string BucketLinkState::StateToStr(uint8_t state) {
  // Indexed by the state byte, so the order must follow the constants of BucketLinkState.
  static const char* const kNames[] = {"Invalid",   "New",     "Importing", "Imported",     "Imported",    "Exporting",
                                       "Exported",  "Deleting", "Deleted",  "ImportFailed", "ExportFailed"};
  // 10 gives "ExportFailed"; 11 is past the eleven names and gives "Unexpected" instead of reading
  // beyond the table.
  return state < std::size(kNames) ? kNames[state] : "Unexpected";
}

namespace {

// An import or export starts from a new, finished or failed link; 4 counts as 3.
bool RunMayStart(uint8_t cur) {
  // Invalid, Importing, Exporting, Deleting and Deleted fall to the default, so an export cannot
  // start while an import runs.
  switch (cur) {
    case BucketLinkState::kNew:
    case BucketLinkState::kImported:
    case BucketLinkState::kImported2:
    case BucketLinkState::kExported:
    case BucketLinkState::kImportFailed:
    case BucketLinkState::kExportFailed:
      return true;
    default:
      return false;
  }
}

// force matters for three targets only: Importing, Exporting and Deleting. Importing to Importing
// is refused without it and accepted with it, while Importing to Exporting is refused either way.
bool Accepted(uint8_t cur, uint8_t target, bool force) {
  using S = BucketLinkState;
  switch (target) {
    case S::kInvalid: return false;  // a link never returns to Invalid
    case S::kNew: return cur == S::kInvalid;
    case S::kImporting: return RunMayStart(cur) || (force && cur == S::kImporting);
    // A result is accepted only from its own running state, so an import's outcome cannot replace
    // the state of a running export.
    case S::kImported: return cur == S::kImporting;
    case S::kExporting: return RunMayStart(cur) || (force && cur == S::kExporting);
    case S::kExported: return cur == S::kExporting;
    // Without force an imported or failed link is refused, and so is one already being deleted.
    case S::kDeleting: return force || cur == S::kInvalid || cur == S::kNew || cur == S::kExported;
    case S::kDeleted: return cur == S::kDeleting;
    case S::kImportFailed: return cur == S::kImporting;
    case S::kExportFailed: return cur == S::kExporting;
    default:
      // 4 and anything above 10 are never entered.
      Assert(false, "Wont reach here");
      return false;
  }
}

}  // namespace

// The verdict is reached before dry_run is looked at, so a dry run answers as a real call would
// for the same held state. That answer holds only until the state changes again.
bool BucketLinkState::ChangeTo(uint8_t new_state, bool dry_run, bool force) {
  const bool ok = Accepted(value_, new_state, force);
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Check change state {}=>{} ok={} dry_run={}", StateToStr(value_),
           StateToStr(new_state), ok, dry_run);
  if (!ok) return false;
  if (dry_run) return true;
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Changed state {}=>{}", StateToStr(value_), StateToStr(new_state));
  value_ = new_state;
  return true;
}

// The members get their default initialisers before the assignment runs, so ver is the current
// record version: a copy of a version 3 record encodes in the version 6 form.
BucketLink::BucketLink(const BucketLink& other) { *this = other; }

// Written by hand because std::shared_mutex cannot be assigned. A field added to the class but not
// here would be missing from copies without a compile error.
BucketLink& BucketLink::operator=(const BucketLink& other) {
  if (this == &other) return *this;
  // link_lock and ver stay this record's own; every other field is listed here.
  id = other.id;
  dir = other.dir;
  state = other.state;
  owned_by_agent = other.owned_by_agent;
  agent = other.agent;
  import_cfg = other.import_cfg;
  export_cfg = other.export_cfg;
  subscribe_cfg = other.subscribe_cfg;
  import_progress = other.import_progress;
  export_progress = other.export_progress;
  subscribe_progress = other.subscribe_progress;
  history = other.history;
  clean_cfg = other.clean_cfg;
  subject_to_s3 = other.subject_to_s3;
  return *this;
}

// A handled case returns at once; an op that matches nothing falls through to the warning at the
// end.
void BucketLink::Update(const BucketLink& src, const BucketLinkOp& op) {
  if (op.kind == BucketLinkOp::kUpdateLink) {
    switch (op.sub_kind) {
      case BucketLinkOp::kUpdateState:
        state = src.state;
        owned_by_agent = src.owned_by_agent;
        return;
      case BucketLinkOp::kUpdateImportProgress: {
        ImportProgress& p = import_progress;
        const ImportProgress& s = src.import_progress;
        // An empty marker means the sender has listed nothing new: keep the resume point.
        if (!s.marker.empty()) p.marker = s.marker;
        // These are totals that replace the held ones, so applying the same update twice changes
        // nothing more. filter_time and import_error are left as they are.
        p.objects_counted = s.objects_counted;
        p.files_created = s.files_created;
        p.files_preloaded = s.files_preloaded;
        history = src.history;
        return;
      }
      case BucketLinkOp::kUpdateExportProgress:
        export_progress.export_total = src.export_progress.export_total;
        export_progress.exported = src.export_progress.exported;
        history = src.history;
        return;
      case BucketLinkOp::kUpdateConfig:
        import_cfg = src.import_cfg;
        export_cfg = src.export_cfg;
        // Only these two bytes are taken, so a configuration update leaves the subscription itself
        // alone.
        subscribe_cfg.subscribe_byte1 = src.subscribe_cfg.subscribe_byte1;
        subscribe_cfg.subscribe_byte2 = src.subscribe_cfg.subscribe_byte2;
        clean_cfg = src.clean_cfg;
        subject_to_s3 = src.subject_to_s3;
        return;
      case BucketLinkOp::kUpdateSubscribeProgress:
        // Added, not assigned, so src carries increments: 10 held and 3 sent give 13, and sending
        // the same update again gives 16.
        subscribe_progress.subscribe_count1 += src.subscribe_progress.subscribe_count1;
        subscribe_progress.subscribe_count2 += src.subscribe_progress.subscribe_count2;
        return;
      case BucketLinkOp::kUpdateHistory: {
        history = src.history;
        // This looks at the record's own state, not at src's, so the update to Imported must be
        // applied before this one for filter_time to move.
        const bool imported = state == BucketLinkState::kImported || state == BucketLinkState::kImported2;
        // Only a run without failed creations may skip older objects next time; after failures they
        // must be listed again.
        if (imported && src.history.create_failed == 0) import_progress.filter_time = src.import_progress.filter_time;
        return;
      }
      default:
        break;
    }
  } else if (op.kind == BucketLinkOp::kSubscribeLink || op.kind == BucketLinkOp::kUnSubscribeLink) {
    // The subscription itself; the export-run bytes that share its record are configuration.
    const uint8_t byte1 = subscribe_cfg.subscribe_byte1;
    const uint8_t byte2 = subscribe_cfg.subscribe_byte2;
    // The whole-record assignment also overwrites the two configuration bytes, which is why they
    // are saved before it and put back after.
    subscribe_cfg = src.subscribe_cfg;
    subscribe_cfg.subscribe_byte1 = byte1;
    subscribe_cfg.subscribe_byte2 = byte2;
    return;
  }
  ORVU_LOG(LogTopic::kS3, kLogWarn, "Ignore invalid update={} link={}", op.ToStr(), ToStr());
}

void BucketLink::SetWorkingAgent(uint32_t agent_id) {
  // 0 is what UnsetWorkingAgent stores, so a record given agent 0 reads as having no agent.
  Assert(agent_id != 0, "");
  agent = agent_id;
}

// Subscription settings and counts, history, owned_by_agent and filter_time do not appear in the
// text.
std::string BucketLink::ToStr() const {
  const ImportConfig& i = import_cfg;
  const ExportConfig& e = export_cfg;
  std::string icfg = fmt::format("(bid={} threads={} strips={} scope={} preload={})", i.bid, i.threads, i.strips,
                                 ImportScopeText(i), PreloadText(i.preload));
  std::string ecfg = fmt::format("(bid={} scope={} name={} etag_scope={} threads={} strips={})", e.bid,
                                 ExportScopeText(e), NamingText(e), EtagText(e.etag_scope), e.threads, e.strips);
  // Reads as created_preloaded/counted: 40 created, 5 preloaded and 100 counted begin "(40_5/100".
  std::string iprog = fmt::format("({}_{}/{} marker={})", import_progress.files_created,
                                  import_progress.files_preloaded, import_progress.objects_counted,
                                  import_progress.marker);
  std::string eprog = fmt::format("{}/{}", export_progress.exported, export_progress.export_total);
  std::string clean = fmt::format("(cold_time={} timer={})", clean_cfg.cold_time, clean_cfg.timer);
  return fmt::format("(ver={} id={} dir={} state={} agent={} icfg={} ecfg={} iprog={} eprog={} clean={} subject_to_s3={})",
                     ver, id, dir, state.ToStr(), agent, icfg, ecfg, iprog, eprog, clean, subject_to_s3);
}

}  // namespace s3link
