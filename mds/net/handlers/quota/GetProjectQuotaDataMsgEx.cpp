/*
 * Adds up the inode and S3 counters of the requested projects from two database reads and sends
 * them as one list. In both reads the project id stands before the first colon of the key; an
 * inode key also tells files from directories by its last character. The counters meet in a map
 * keyed by project id, so the records leave in ascending order, and the output list is touched
 * only after both reads have succeeded.
 */
#include "mds/net/handlers/quota/GetProjectQuotaDataMsgEx.h"

#include <cstring>
#include <map>
#include <vector>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/handlers/kv/KvHandlerApp.h"

namespace {

// The little-endian signed integer of the value's first sizeof(T) bytes; 0 when the value is
// shorter (a damaged record counts nothing).
template <class T>
T LeadingInt(const std::string& value) {
  // The length test keeps memcpy inside the string: a 4-byte value asked for as int64_t gives 0.
  // memcpy is used because the string's bytes need not be aligned for T.
  if (value.size() < sizeof(T)) return 0;
  T v = 0;
  std::memcpy(&v, value.data(), sizeof(T));
  return v;
}

ProjectQuotaDataUsed& RecordOf(std::map<uint64_t, ProjectQuotaDataUsed>& table, uint64_t id) {
  // The first use of an id creates its record; later uses return the same one, so the inode and S3
  // loops add to a single record.
  ProjectQuotaDataUsed& rec = table[id];
  rec.project_id = id;
  return rec;
}

}  // namespace

std::string GetProjectQuotaDataMsgEx::ExtractProjectIDFromKey(const std::string& key) {
  std::vector<std::string> pieces;
  StringTk::explodeEx(key, ':', true, &pieces);
  // "42:1:f" gives "42", while a bare "42" has one piece and gives an empty text, which makes the
  // callers skip the key.
  return pieces.size() >= 2 ? pieces.front() : std::string();
}

bool GetProjectQuotaDataMsgEx::RequestProjectQuotaData(MetaKV* kv, std::list<ProjectQuotaDataUsed>* out) {
  if (kv == nullptr) return false;
  std::vector<uint64_t> ids(project_ids.begin(), project_ids.end());
  std::vector<std::string> keys;
  std::vector<std::string> values;
  if (kv->GetPartialProjectQuota(&ids, &keys, &values) != OrvuErr::OK) return false;

  std::map<uint64_t, ProjectQuotaDataUsed> table;
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    const std::string& key = keys[i];
    const std::string id_text = ExtractProjectIDFromKey(key);
    // A non-empty id_text also means that the key is not empty, which key.back() below depends on.
    if (id_text.empty() || values[i].empty()) continue;
    const uint64_t id = StringTk::StrToUInt64(id_text);
    // Inode counters are stored in 32 bits and summed in 64; the S3 counters further down are 64
    // bits wide in storage too.
    int64_t count = LeadingInt<int32_t>(values[i]);
    // The clamp applies to each counter before the sum: -3 files and 5 directories give inode_used
    // 5, not 2.
    if (count < 0) {
      ORVU_LOG(LogTopic::kQuota, kLogInfo, "Project quota data negative. projid={}, size={}", id, count);
      count = 0;
    }
    ProjectQuotaDataUsed& rec = RecordOf(table, id);
    rec.inode_used += count;
    if (key.back() == 'f') {
      rec.file_inode_used += count;
    } else if (key.back() == 'd') {
      rec.dir_inode_used += count;
    } else {
      // A counter of unknown kind is already in inode_used by now, so that total can exceed files
      // plus directories.
      ORVU_LOG(LogTopic::kQuota, kLogWarn, "Detach err type. projid={}, errcnt={}, errtype={}", id, count, key);
    }
  }

  std::vector<std::string> s3_keys;
  std::vector<std::string> s3_values;
  if (kv->GetS3ProjectQuotaData(project_ids, s3_keys, s3_values) != OrvuErr::OK) return false;
  for (size_t i = 0; i < s3_keys.size() && i < s3_values.size(); ++i) {
    const std::string id_text = ExtractProjectIDFromKey(s3_keys[i]);
    if (id_text.empty() || s3_values[i].empty()) continue;
    const uint64_t id = StringTk::StrToUInt64(id_text);
    int64_t bytes = LeadingInt<int64_t>(s3_values[i]);
    if (bytes < 0) {
      ORVU_LOG(LogTopic::kQuota, kLogInfo, "Project quota data negative projid={} size={}", id, bytes);
      bytes = 0;
    }
    // A project that has only an S3 counter gets its record here, with its inode fields left at
    // their defaults.
    RecordOf(table, id).s3_size_used += bytes;
  }

  for (auto& [id, rec] : table) out->push_back(rec);
  return true;
}

bool GetProjectQuotaDataMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kQuota, kLogDbg, "Received a get projquota data msg. from={}", ctx.peer_name());
  KvHandlerApp* app = KvHandlerApp::OfCurrentThread();
  GetProjectQuotaDataRespMsg resp;
  if (RequestProjectQuotaData(app != nullptr ? app->meta_kv() : nullptr, &resp.records)) {
    resp.result = 0;
  } else {
    ORVU_LOG(LogTopic::kQuota, kLogWarn, "Failed to request project quota data");
    resp.result = 1;
    resp.records.clear();
  }
  for (const ProjectQuotaDataUsed& rec : resp.records) {
    ORVU_LOG(LogTopic::kQuota, kLogDbg, "Dump project quota data inode used. projid={}, used_data={}", rec.project_id,
             rec.inode_used);
  }
  // The format flag is set on the failure reply too.
  resp.set_feature_flags(ProjectQuotaDataUsed::kFmtDirFileS3);
  ctx.SendResponse(resp);
  return true;
}
