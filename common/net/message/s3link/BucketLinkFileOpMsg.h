// A file operation of the bucket-link code, addressed to the metadata server that owns the file's
// directory (2189), and its answer (2190). The sending side is the server's own file-system
// client; the owner drops the file's local data or checks that the file is unused.
//
// BucketLinkFileOpMsg payload, after the compat word when kCompatFlagLeadingWord is set:
//   u32 op, u8 use_file_ei, string name (padded to 4), EntryInfo parent,
//   [0x1] EntryInfo file (where the file lives, from an earlier RofFile answer).
// BucketLinkFileOpRespMsg payload, after the compat word:
//   u32 result, [0x1] EntryInfo file (set with RofFile).
// Feature bit 0x1, the optional file entry, is the only bit either message accepts.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/OrvuErr.h"

namespace s3link {

class BucketLinkFileOpMsg : public NetMessageEncDec<BucketLinkFileOpMsg> {
 public:
  static constexpr uint16_t kMsgType = 2189;
  static constexpr uint16_t kRespMsgType = 2190;

  static constexpr uint32_t kOpDropFileData = 1;
  static constexpr uint32_t kOpCheckFileUnused = 2;

  static constexpr uint16_t kFlagFileEntry = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;

  BucketLinkFileOpMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(pei={} f={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->op % obj->use_file_ei % encdec::Str(obj->name, 4) % obj->parent;
    if (obj->IsFeatureFlagSet(kFlagFileEntry)) ctx % obj->file;
  }

  uint32_t op = 0;
  bool use_file_ei = false;
  std::string name;
  EntryInfo parent;
  EntryInfo file;  // with kFlagFileEntry
};

class BucketLinkFileOpRespMsg : public NetMessageEncDec<BucketLinkFileOpRespMsg> {
 public:
  static constexpr uint16_t kMsgType = 2190;

  static constexpr uint16_t kFlagFileEntry = 0x1;
  static constexpr uint16_t kFeatureMask = 0x1;

  BucketLinkFileOpRespMsg() : NetMessageEncDec(kMsgType) {}

  uint16_t GetFeatureMask() const override { return kFeatureMask; }
  // "(err={} msg={})"
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->result;
    if (obj->IsFeatureFlagSet(kFlagFileEntry)) ctx % obj->file;
  }

  OrvuErr result = OrvuErr::OK;
  EntryInfo file;   // with kFlagFileEntry
  std::string msg;  // for log lines only; not sent
};

}  // namespace s3link
