/*
 * Renders the two file creation requests as text and converts the one carrying a pattern into the
 * plain one, whose feature bits then decide which copied fields are encoded.
 */
#include "common/net/message/MkFileMsg.h"

#include <fmt/format.h>

std::string MkFileMsg::ToStr() const {
  return fmt::format("name={} fe={} pei={} uid={} gid={} mode={} mask={} link.key={} link.id={} link.fsize={} etag={}",
                     name, fe.ToStr(), pei.str(), uid, gid, static_cast<int32_t>(mode),
                     static_cast<int32_t>(mask), link_key, link_id, static_cast<int64_t>(link_fsize), etag);
}

std::string MkFileWithPatternMsg::ToStr() const {
  return fmt::format("(name={} uid={} gid={} mode={} mask={} pei={} s3={}.{}.{}.{})", name, uid, gid,
                     static_cast<int32_t>(mode), static_cast<int32_t>(mask), pei.str(), link_id, link_key,
                     static_cast<int64_t>(link_fsize), etag);
}

std::unique_ptr<MkFileMsg> MkFileWithPatternMsg::BuildMkFileMsg(std::string newEid, const StripePattern& chosen) const {
  auto m = std::make_unique<MkFileMsg>();
  m->uid = uid;
  m->gid = gid;
  m->mode = mode;
  m->mask = mask;
  m->pei = pei;
  m->name = name;
  m->link_key = link_key;
  m->link_id = link_id;
  m->link_fsize = link_fsize;
  m->etag = etag;
  m->fe = fe;
  m->new_eid = std::move(newEid);
  // The message owns its pattern, so it takes over a clone and the caller keeps chosen.
  m->pattern.reset(chosen.clone());
  // Without kFlagLink none of the link fields copied above would be encoded, and kFlagEtag counts
  // only alongside it.
  uint16_t flags = MkFileMsg::kFlagFileEvent | MkFileMsg::kFlagLink | MkFileMsg::kFlagSkipBlockedLinkCheck |
                   MkFileMsg::kFlagEtag;
  // The option bits sit elsewhere in each message (0x2 becomes 0x100, 0x4 becomes 0x400), so the
  // flags cannot be copied whole.
  if (IsFeatureFlagSet(kFlagCreateOption1)) flags |= MkFileMsg::kFlagCreateOption1;
  if (IsFeatureFlagSet(kFlagCreateOption2)) flags |= MkFileMsg::kFlagCreateOption2;
  m->set_feature_flags(flags);
  return m;
}
