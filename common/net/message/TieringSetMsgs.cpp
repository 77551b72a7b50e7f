/*
 * Formats the tiering setters as text; path and key are printed whether or not their feature flags
 * are set, and only SetDirTieringMsg shows its entry.
 */
#include "common/net/message/TieringSetMsgs.h"

#include <fmt/format.h>

std::string SetDirTieringMsg::ToStr() const {
  return fmt::format("ei={} tiering_id={} link={} mode={}", ei.str(), tiering_id, link, mode);
}

std::string SetFileHotSizeMsg::ToStr() const { return fmt::format("(hot_size={})", hot_size); }

std::string SetFileS3InfoMsg::ToStr() const {
  return fmt::format("(layer={}, etag={}, s3_key={}, key={}, path={})", layer, etag, s3_key, key, path);
}
