#include "common/net/message/ListDirFromOffsetMsg.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>

#include "common/toolkit/Log.h"
#include "common/toolkit/Logger.h"

std::string ListDirFromOffsetMsg::ToStr() const {
  return fmt::format("filename={} eid={} peid={} fileevent={} off={} max={} hotsize={} cold={}", ei.file_name,
                     ei.entry_id, ei.parent_entry_id, fe.ToStr(), off, max, hotsize, cold);
}

std::string ListDirFromOffsetRespMsg::ToStr() const {
  return fmt::format("result={} new_offset={} entries={}", OrvuErrToStr(result), new_offset, names.get().size());
}

bool ListDirFromOffsetRespMsg::DecodePayload(const char* buf, size_t len) {
  Decoder dec(buf, len);
  if (compat_flags() & kCompatFlagLeadingWord) {
    uint32_t word = 0;
    dec % word;
    set_compat_word(word);
  }
  Encode(this, dec);
  if (dec.Good()) EncodeCheck(this, dec);
  return dec.Good();
}

void ListDirFromOffsetRespMsg::EncodeCheck(ListDirFromOffsetRespMsg* msg, Decoder& dec) {
  const size_t n = msg->types.get().size();
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "types={} names={} eids={} offsets={}", n, msg->names.get().size(),
           msg->eids.get().size(), msg->offsets.get().size());
  bool same = msg->names.get().size() == n && msg->eids.get().size() == n && msg->offsets.get().size() == n;
  if (msg->IsFeatureFlagSet(kFlagOwnersAndFlags)) {
    same = same && msg->owners.get().size() == n && msg->entry_flags.get().size() == n;
  }
  if (same) return;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Sanity check failed");
  if (Logger::logger_) {
    constexpr int kMaxFrames = 32;
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    char** symbols = backtrace_symbols(frames, count);
    Logger::logger_->LogBacktrace(count, symbols);
    std::free(symbols);
  }
  dec.Fail();
}
