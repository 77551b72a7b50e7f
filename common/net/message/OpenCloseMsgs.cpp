/*
 * Builds the one-line texts that describe open, close, lookup, truncate and migrate messages. Each
 * reads the message's current members and feature bits and changes nothing.
 */
#include "common/net/message/OpenCloseMsgs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

std::string LookupIntentMsg::ToStr() const {
  return fmt::format("fe={} name={} eid={} ei={} pei={} sfid={} u={} g={} m={} umask={} flag={} shared={}", fe.ToStr(),
                     name, new_eid, ei.str(), pei.str(), client, uid, gid, static_cast<int32_t>(mode),
                     static_cast<int32_t>(umask), flag, shared);
}

std::string OpenFileMsg::ToStr() const {
  // The last two values are yes/no states: the project-quota bit, and whether this is the
  // forwarded copy.
  return fmt::format("ei={} fe={} flags={} projquota={} second={}", ei.str(), fe.ToStr(), flags,
                     IsFeatureFlagSet(kFlagProjectQuota), IsForwarded());
}

LookupIntentRespMsg::~LookupIntentRespMsg() = default;

OpenFileRespMsg::~OpenFileRespMsg() = default;

std::string OpenFileRespMsg::ToStr() const {
  return fmt::format("result={} fh={} version={}", OrvuErrToStr(result), fh, file_version);
}

std::string CloseFileRespMsg::ToStr() const {
  // The rename fields travel only with kFlagRenamed; a newly decoded reply without it prints their
  // defaults, false, 0 and empty.
  return fmt::format("result={} renamed={} new_owner_id={} new_fh={}", OrvuErrToStr(result), renamed, new_owner_id,
                     new_fh);
}

std::string CloseS3Info::ToStr() const {
  // Encoding skips etag and s3size, so decoding a request does not fill them.
  return fmt::format("(buckets={} ons3={} link={} key={} strip={} etag={} s3size={})", buckets.ToStr(), ons3, link,
                     key, strip, etag, static_cast<int64_t>(s3size));
}

std::string CloseFileMsg::ToStr() const {
  // Cancelling append locks has no payload field; the feature bit alone carries it.
  return fmt::format("(ei={} fh={} fe={} client={} maxidx={} s3={} cancel_append_locks={})", ei.str(), fh, fe.ToStr(),
                     client_id, maxidx, s3.ToStr(), IsFeatureFlagSet(kFlagCancelAppendLocks));
}

std::string TruncFileMsg::ToStr() const {
  return fmt::format("(ei={} fe={} size={})", ei.str(), fe.ToStr(), size);
}

std::string MigrateFileMsg::ToStr() const {
  // Both lists keep their order, so source and destination can be matched by position; third_list
  // is left out.
  return fmt::format("(ei={} first={} second={})", ei.str(), fmt::join(first_targets, ","),
                     fmt::join(second_targets, ","));
}
