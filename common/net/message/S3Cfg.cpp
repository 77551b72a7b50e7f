/*
 * Holds the wiping of credential strings, the comparison, hash and text forms of the records, and
 * the copying of tiering rules and links. Each path that replaces a SecretString, decoding
 * included, goes through Wipe first.
 */
#include "common/net/message/S3Cfg.h"

#include <string.h>

#include <ostream>

#include <fmt/format.h>

SecretString& SecretString::operator=(const SecretString& o) {
  if (this != &o) Assign(o.s_);
  return *this;
}

// Copies and then wipes the source, since a plain string move may leave short-string bytes behind
// in o.
SecretString& SecretString::operator=(SecretString&& o) noexcept {
  if (this != &o) {
    Wipe();
    s_ = o.s_;
    o.Wipe();
  }
  return *this;
}

// Wiping comes first because the assignment may free the old buffer with the secret still in it. s
// must not be this object's own string, which would be emptied before the copy.
void SecretString::Assign(const std::string& s) {
  Wipe();
  s_ = s;
}

void SecretString::Wipe() noexcept {
  // Capacity, not size, also covers bytes left by an earlier, longer value; explicit_bzero is not
  // optimised away.
  if (s_.capacity() != 0) explicit_bzero(s_.data(), s_.capacity());
  s_.clear();
}

Decoder& operator%(Decoder& dec, SecretString& f) {
  f.Wipe();
  std::string value;
  dec % encdec::Str(value, 1);
  f.s_ = value;
  // The temporary holds a second copy of the secret, so it is cleared before its memory is
  // released.
  if (value.capacity() != 0) explicit_bzero(value.data(), value.capacity());
  return dec;
}

bool S3BucketCfg::operator==(const S3BucketCfg& o) const {
  return ver == o.ver && bucket_id == o.bucket_id && host == o.host && bucket_name == o.bucket_name &&
         protocol == o.protocol && uri == o.uri && access == o.access && secret == o.secret && token == o.token &&
         region == o.region && is_valid == o.is_valid && sfile_size == o.sfile_size &&
         file_executor_nr == o.file_executor_nr && sfile_buffer_size == o.sfile_buffer_size &&
         multi_executor_nr == o.multi_executor_nr && client_max_connections == o.client_max_connections;
}

// Hash only fields that operator== compares, or equal records could land in different buckets.
size_t S3BucketCfg::Hash() const {
  std::hash<std::string> h;
  return h(access.value()) ^ h(secret.value()) ^ bucket_id;
}

std::string S3BucketCfg::ToStr() const {
  return fmt::format("(host={} bucket={}.{} protocol={} uri={} access secret token region={} type={} state={} ver={})",
                     host, bucket_id, bucket_name, protocol, uri, region, type, state, ver);
}

void PrintTo(const S3BucketCfg& cfg, std::ostream* os) { *os << cfg.ToStr(); }

std::string S3TieringCfg::ToStr() const {
  return fmt::format(
      "(tid={} default={} backup={} eid={} path={} buckets={} cold={} timer={} policy={} nr_threads_s3_put={} "
      "nr_threads_s3_scan={})",
      tid, buckets.default_bucket_id, buckets.backup_bucket_id, eid, path, buckets.ToStr(), cold, timer, policy,
      nr_threads_s3_put, nr_threads_s3_scan);
}

// The atomic flag rules out a defaulted copy, so fields are listed by hand; a new field missing
// here is silently not copied.
void S3TieringCfg::CopyFrom(const S3TieringCfg& o) {
  exec_now.store(false);
  cold = o.cold;
  timer = o.timer;
  runtime_word = 0;
  tid = o.tid;
  buckets = o.buckets;
  eid = o.eid;
  path = o.path;
  local_active = o.local_active;
  policy = o.policy;
  nr_threads_s3_put = o.nr_threads_s3_put;
  nr_threads_s3_scan = o.nr_threads_s3_scan;
}

// Unlike runtime_word of a tiering rule, opaque_u64 is carried over; only the run-now flag is
// reset.
void S3LinkCfg::CopyFrom(const S3LinkCfg& o) {
  exec_now.store(false);
  cold = o.cold;
  timer = o.timer;
  opaque_u64 = o.opaque_u64;
  link_id = o.link_id;
  buckets = o.buckets;
  etag_refresh = o.etag_refresh;
}

const char* TieringResyncStatusToStr(TieringResyncStatus status) {
  switch (status) {
    case TieringResyncStatus::kNotRunning: return "Not-running";
    case TieringResyncStatus::kFinished: return "Finished";
    case TieringResyncStatus::kRunning: return "Running";
    case TieringResyncStatus::kInterrupted: return "Interrupted";
    case TieringResyncStatus::kError: return "Error";
  }
  // Reached by a number outside the enumerators, which the enum's fixed u32 type can hold, such as
  // 5.
  return "Unknown";
}
