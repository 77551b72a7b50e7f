#include "common/net/message/s3link/BucketLink.h"

#include <fmt/format.h>

#include <iterator>

namespace s3link {

namespace {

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

const char* EtagText(uint8_t etag_scope) {
  switch (etag_scope) {
    case 0: return "DontCheckETag";
    case 1: return "CheckETag";
    default: return "Invalid";
  }
}

}  // namespace

const char* BucketLinkState::Name(uint8_t state) {
  static const char* const kNames[] = {"Invalid",   "New",     "Importing", "Imported",     "Imported",    "Exporting",
                                       "Exported",  "Deleting", "Deleted",  "ImportFailed", "ExportFailed"};
  return state < std::size(kNames) ? kNames[state] : "Unexpected";
}

std::string BucketLink::ToStr() const {
  const ImportConfig& i = import_cfg;
  const ExportConfig& e = export_cfg;
  std::string icfg = fmt::format("(bid={} threads={} strips={} scope={} preload={})", i.bid, i.threads, i.strips,
                                 ImportScopeText(i), PreloadText(i.preload));
  std::string ecfg = fmt::format("(bid={} scope={} name={} etag_scope={} threads={} strips={})", e.bid,
                                 ExportScopeText(e), NamingText(e), EtagText(e.etag_scope), e.threads, e.strips);
  std::string iprog = fmt::format("({}_{}/{} marker={})", import_progress.files_created,
                                  import_progress.files_preloaded, import_progress.objects_counted,
                                  import_progress.marker);
  std::string eprog = fmt::format("{}/{}", export_progress.exported, export_progress.export_total);
  std::string clean = fmt::format("(cold_time={} timer={})", clean_cfg.cold_time, clean_cfg.timer);
  return fmt::format("(ver={} id={} dir={} state={} agent={} icfg={} ecfg={} iprog={} eprog={} clean={} subject_to_s3={})",
                     ver, id, dir, BucketLinkState::Name(state), agent, icfg, ecfg, iprog, eprog, clean, subject_to_s3);
}

}  // namespace s3link
