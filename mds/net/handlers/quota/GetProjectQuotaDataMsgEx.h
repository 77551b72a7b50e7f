// The inode and S3 usage counters of a list of projects on this server (2125 -> 2126), read from
// the project-quota and S3-quota column families. A project without any counter gets no record;
// negative counters count as 0. A failed read answers result 1 and no records. Read-only; runs
// on a normal worker.
#pragma once

#include <list>
#include <string>

#include "common/net/message/QuotaMsgs.h"

class MetaKV;

class GetProjectQuotaDataMsgEx : public GetProjectQuotaDataMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // Appends one record per project with at least one counter; false (nothing appended) when a
  // read failed or there is no database.
  bool RequestProjectQuotaData(MetaKV* kv, std::list<ProjectQuotaDataUsed>* out);
  // The text before the first ":" of a key with at least two ":"-separated pieces; else "".
  static std::string ExtractProjectIDFromKey(const std::string& key);
};
