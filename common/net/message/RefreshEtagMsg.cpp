/*
 * Formats the ETag refresh request and its reply as one-line text; only the request's is wrapped
 * in parentheses.
 */
#include "common/net/message/RefreshEtagMsg.h"

#include <fmt/format.h>

std::string RefreshEtagMsg::ToStr() const {
  return fmt::format("(ei={} etag={} filesize={} full_path={})", ei.str(), etag, filesize, full_path);
}

std::string RefreshEtagRespMsg::ToStr() const {
  return fmt::format("result={} filesize={} new_etag={}", OrvuErrToStr(result), filesize, new_etag);
}
