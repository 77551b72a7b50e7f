/*
 * Builds chunk paths from a PathInfo and an entry id. The S3 key is that path behind "ec/", so
 * changing the path layout changes the keys too.
 */
#include "common/net/message/PathInfo.h"

#include <utility>

#include "common/toolkit/StorageTk.h"

std::string StorageTk::GetFileChunkPath(const PathInfo* pathInfo, std::string eid) {
  return GetFileChunkPath(pathInfo->orig_parent_uid, pathInfo->orig_parent_eid, eid);
}

std::string StorageTk::GenTieringS3Key(const PathInfo* pathInfo, std::string eid) {
  return "ec/" + GetFileChunkPath(pathInfo, std::move(eid));
}
