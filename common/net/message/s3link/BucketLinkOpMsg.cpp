/*
 * Turns link operations into names and codes the reply's map of links. The header's Encode
 * template picks one of the two EncodeLinks overloads by the codec it is given, so both must keep
 * the same order: the count, then id and record per entry.
 */
#include "common/net/message/s3link/BucketLinkOpMsg.h"

#include <fmt/format.h>

#include "common/toolkit/Assert.h"

namespace s3link {

namespace {

// Smallest encoded link record: the fields every version carries, with empty strings.
constexpr uint32_t kMinLinkRecordBytes = 126;

}  // namespace

// Kinds 7 and 8 alone look at sub_kind: kind 1 with any sub_kind is CreateLink, while kind 7 with
// sub_kind 6 yields null.
const char* BucketLinkOp::Name() const {
  switch (kind) {
    case kNop: return "Nop";
    case kCreateLink: return "CreateLink";
    case kDeleteLink: return "DeleteLink";
    case kStatLink: return "StatLink";
    case kListLinks: return "ListLinks";
    case kImportLink: return "ImportLink";
    case kExportLink: return "ExportLink";
    case kUpdateLink:
      switch (sub_kind) {
        case kUpdateHeartbeat: return "UpdateLink.Heartbeat";
        case kUpdateState: return "UpdateLink.State";
        case kUpdateImportProgress: return "UpdateLink.ImportProgress";
        case kUpdateExportProgress: return "UpdateLink.ExportProgress";
        case kUpdateConfig: return "UpdateLink.Config";
        case kUpdateSubscribeProgress: return "UpdateLink.SubscribeProgress";
        case kUpdateHistory: return "UpdateLink.History";
        default: return nullptr;
      }
    case kAdmin:
      switch (sub_kind) {
        case kAdminListFiles: return "AdminListFiles";
        case kAdminExportFile: return "AdminExportFile";
        default: return nullptr;
      }
    case kSubscribeLink: return "SubscribeLink";
    case kUnSubscribeLink: return "UnSubscribeLink";
    case kHistory: return "History";
    case kCleanLink: return "CleanLink";
    case kListPartLinks: return "ListPartLinks";
    default: return nullptr;
  }
}

std::string BucketLinkOp::ToStr() const {
  if (const char* name = Name()) return name;
  Assert(false, "Wrong bucket link op");
  return "Err";
}

std::string BucketLinkOpMsg::ToStr() const { return fmt::format("(op={} link={})", Op().ToStr(), link.ToStr()); }

std::string BucketLinkOpRespMsg::ToStr() const {
  return fmt::format("(link={} err={} msg='{}' links={})", link_id, err, msg, links.size());
}

void BucketLinkOpRespMsg::EncodeLinks(const BucketLinkOpRespMsg* obj, Encoder& enc) {
  enc % static_cast<uint32_t>(obj->links.size());
  for (const auto& [id, link] : obj->links) enc % id % link;
}

void BucketLinkOpRespMsg::EncodeLinks(BucketLinkOpRespMsg* obj, Decoder& dec) {
  obj->links.clear();
  uint32_t count = 0;
  dec % count;
  if (!dec.Good()) return;
  // An entry takes at least 4 bytes of id and 126 of record, so a count of 10 needs 1300 more
  // bytes. A count that cannot fit fails the decoder before the map gets an entry.
  if (!encdec::CountFits(dec, count, 4 + kMinLinkRecordBytes)) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    dec % id;
    // Checked before the map is touched, so a cut-off id leaves no entry behind.
    if (!dec.Good()) return;
    // A first occurrence starts from a new record; a repeated id reads into the same entry.
    BucketLink& link = obj->links.try_emplace(id).first->second;
    dec % link;
    if (!dec.Good()) return;
  }
}

}  // namespace s3link
