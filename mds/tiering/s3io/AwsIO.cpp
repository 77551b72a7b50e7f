#include "mds/tiering/s3io/AwsIO.h"

#include <mutex>
#include <vector>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3Error.h"
#include "mds/tiering/s3io/http/HttpConnections.h"
#include "mds/tiering/s3io/http/S3Client.h"
#include "mds/tiering/s3io/http/S3Xml.h"

namespace tiering {

namespace {

constexpr size_t kMaxTestEndpoints = 10;
constexpr int kTestAttempts = 3;
// The bucket test's own client keeps the S3 library's usual defaults, not the pool's settings.
constexpr uint32_t kTestConnectTimeoutMs = 1000;
constexpr uint32_t kTestRequestTimeoutMs = 3000;
constexpr uint32_t kTestMaxConnections = 25;

std::mutex abort_lock;
S3IO::AbortCheck abort_predicate;

void LogUnexpected(const char* what) { ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", what); }

// Holds a pooled client from Reference to Release on every path.
class PooledClient {
 public:
  PooledClient(AwsS3ClientPool* pool, const S3BucketCfg& cfg) : pool_(pool), cfg_(cfg) {
    if (pool_) client_ = pool_->Reference(cfg_, true);
  }
  ~PooledClient() {
    if (client_) pool_->Release(cfg_, true);
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  AwsS3Client* get() const { return client_.get(); }

 private:
  AwsS3ClientPool* pool_;
  const S3BucketCfg& cfg_;
  std::shared_ptr<AwsS3Client> client_;
};

// The endpoint retry loop around one request.
template <class Send>
s3http::S3Outcome SendWithRetry(AwsS3Client& client, const std::string& key_text, Send send) {
  for (;;) {
    ClientManager* m = nullptr;
    bool active = client.FetchNextActive(&m);
    s3http::S3Outcome out = send(*m->client);
    if (!active || out.ok) return out;
    if (!AwsIO::ShouldRetry(out.error)) return out;
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Retry index={} err={} key={}", m->index, out.error.message, key_text);
    client.SetDown(m);
  }
}

s3http::S3Outcome NoClient() {
  s3http::S3Outcome out;
  out.error.kind = s3http::kind::kUnknown;
  out.error.name = "NoClient";
  out.error.message = "no S3 client for the bucket configuration";
  return out;
}

}  // namespace

AwsIO::AwsIO(AwsS3ClientPool* pool) : pool_(pool) {}

bool AwsIO::ShouldRetry(const s3http::S3ErrorInfo& err) { return err.retryable || err.name == "IncompleteBody"; }

S3Error AwsIO::ToS3Error(const s3http::S3ErrorInfo& err) {
  S3Error e;
  e.type = static_cast<S3ErrorType>(err.kind);
  e.exception_name = err.name;
  e.message = err.message;
  return e;
}

S3IO::AbortCheck AwsIO::ShouldAbortAwsTask() {
  std::lock_guard<std::mutex> guard(abort_lock);
  return abort_predicate;
}

void AwsIO::InitParser() {
  s3http::HttpConnections::GlobalInit();
  s3http::XmlInit();
}

void AwsIO::CleanupParser() {
  s3http::XmlCleanup();
  s3http::HttpConnections::GlobalCleanup();
}

void AwsIO::InitForOsd(uint16_t first, uint16_t second, S3BucketCfg& cfg, AbortCheck cb) {
  S3IO::InitForOsd(first, second, cfg, nullptr);
  bool empty = !cb;
  {
    std::lock_guard<std::mutex> guard(abort_lock);
    abort_predicate = std::move(cb);
  }
  if (empty) LogUnexpected("ShouldAbortAwsTask not callable");
}

Status AwsIO::HeadObject(Context& ctx, bool flag) {
  (void)flag;
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  s3http::ObjectHead head;
  s3http::S3Outcome out =
      pc.get() ? SendWithRetry(*pc.get(), ctx.key,
                               [&](s3http::S3Client& c) { return c.HeadObject(cfg.bucket_name, ctx.key, &head); })
               : NoClient();
  if (out.ok) {
    ctx.old_etag_eid = head.old_etag_eid;
    ctx.size = head.size;
    ctx.etag = head.etag;
    StringTk::Strip(ctx.etag);
    ctx.mtime_ms = head.mtime_ms;
    return kStatusOk;
  }
  int k = out.error.kind;
  if (k == s3http::kind::kResourceNotFound || k == s3http::kind::kNoSuchKey) return kStatusS3NotFound;
  if (k == s3http::kind::kNetworkConnection) return kStatusS3Transient;
  ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to head object={} err={} msg={}", ctx.key, k, out.error.message);
  return kStatusS3Request;
}

Status AwsIO::DelObject(Context& ctx) {
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  if (!pc.get()) return kStatusS3Request;
  s3http::S3Outcome out = SendWithRetry(
      *pc.get(), ctx.key, [&](s3http::S3Client& c) { return c.DeleteObject(cfg.bucket_name, ctx.key); });
  if (out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Deleted key. key={} from s3_hostname={}", ctx.key, cfg.host);
    return kStatusOk;
  }
  ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to delete. key={} from s3_hostname={}, exception={}, err_msg={}", ctx.key,
           cfg.host, out.error.name, out.error.message);
  return Status::FromAwsS3Error(ToS3Error(out.error));
}

Status AwsIO::ListObjects(ListObjectsContext& lc) {
  if (!pool_) LogUnexpected("");
  PooledClient pc(pool_, lc.bcfg);
  std::string key_text = lc.ToStr();
  s3http::ListPage page;
  s3http::S3Outcome out =
      pc.get() ? SendWithRetry(*pc.get(), key_text,
                               [&](s3http::S3Client& c) {
                                 return c.ListObjects(lc.bcfg.bucket_name, lc.prefix, lc.marker, lc.batch, &page);
                               })
               : NoClient();
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to list objects req={} err={}", key_text, out.error.message);
    return kStatusS3Request;
  }
  lc.objects.clear();
  for (auto& o : page.contents) {
    ObjectMeta meta;
    meta.key = std::move(o.key);
    meta.size = o.size;
    meta.last_modify_time = o.mtime_ms;
    meta.etag = std::move(o.etag);
    StringTk::Strip(meta.etag);
    lc.objects.push_back(std::move(meta));
  }
  lc.marker = page.next_marker;
  // A version-1 listing names its next marker only with a delimiter: a truncated page goes on
  // after its last key, or the next call would start over from the beginning.
  if (lc.marker.empty() && page.truncated && !lc.objects.empty()) lc.marker = lc.objects.back().key;
  lc.truncated = page.truncated;
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Listed objects nr={} marker={} truncated={}", lc.objects.size(), lc.marker,
           lc.truncated);
  return kStatusOk;
}

TestBucketResult AwsIO::TestBucket(const S3BucketCfg& cfg, bool stop) {
  TestBucketResult result;
  std::vector<std::string> endpoints;
  StringTk::explode(cfg.host, ',', &endpoints);
  if (endpoints.size() > kMaxTestEndpoints) {
    result.message = "Host nums must not exceed 10";
    return result;
  }
  const std::string& bound_hosts = bucket_cfg().host;
  if (endpoints.empty()) {
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Test hostname={}, bucket={}, err={}", bound_hosts, cfg.bucket_name, "");
    return result;
  }
  s3http::S3ClientConfig c;
  c.https = cfg.protocol == 0 || cfg.protocol == S3BucketCfg::kUnset;
  c.virtual_hosted = cfg.uri == 0;
  c.region = cfg.region;
  c.creds.access = cfg.access.value();
  c.creds.secret = cfg.secret.value();
  c.creds.token = cfg.token.value();
  c.http.connect_timeout_ms = kTestConnectTimeoutMs;
  c.http.request_timeout_ms = kTestRequestTimeoutMs;
  c.http.max_connections = kTestMaxConnections;
  if (pool_) c.http.ca_file = pool_->settings().extra.ca_file;
  c.endpoint = endpoints.front();
  s3http::S3Client client(std::move(c));

  bool answered = false;
  std::string kept;
  for (const auto& ep : endpoints) {
    client.OverrideEndpoint(ep);
    s3http::S3Outcome out;
    for (int attempt = 0; attempt < kTestAttempts; attempt++) {
      out = client.HeadBucket(cfg.bucket_name);
      if (out.ok || !out.error.retryable) break;
    }
    if (out.ok) {
      answered = true;
      continue;
    }
    if (stop) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Test hostname={}, bucket={}, err={}", bound_hosts, cfg.bucket_name,
               out.error.message);
      result.message = ep + "  " + out.error.message;
      return result;
    }
    kept = out.error.message;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Test hostname={}, bucket={}, err={}", bound_hosts, cfg.bucket_name, kept);
  result.message = kept;
  result.success = answered;
  return result;
}

Status AwsIO::Unsupported(const char* op) const {
  ORVU_LOG(LogTopic::kS3, kLogErr, "S3 operation not available op={} bucket={}", op, bucket_cfg().ToStr());
  return kStatusS3Other;
}

Status AwsIO::GetObject(Context& ctx) {
  (void)ctx;
  return Unsupported("GetObject");
}

Status AwsIO::PutObject(Context& ctx) {
  (void)ctx;
  return Unsupported("PutObject");
}

std::string AwsIO::CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key, const std::string& meta) {
  (void)cfg;
  (void)key;
  (void)meta;
  Unsupported("CreateMultipartUploadID");
  return "";
}

Status AwsIO::CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key, const std::string& upload_id,
                                      std::list<JointPutCompletedPart>& parts, std::string& etag, std::string meta) {
  (void)cfg;
  (void)key;
  (void)upload_id;
  (void)parts;
  (void)etag;
  (void)meta;
  return Unsupported("CompleteMultipartUpload");
}

Status AwsIO::PutJointObject(JointPutContext& ctx) {
  (void)ctx;
  return Unsupported("PutJointObject");
}

Status AwsIO::PutJointObjectFromBuffer(JointPutContext& ctx, char* buf) {
  (void)ctx;
  (void)buf;
  return Unsupported("PutJointObjectFromBuffer");
}

Status AwsIO::GetObjectToBuffer(Context& ctx, char** buf) {
  (void)ctx;
  (void)buf;
  return Unsupported("GetObjectToBuffer");
}

Status AwsIO::AbortMultipartUpload(const std::string& key, const std::string& upload_id) {
  (void)key;
  (void)upload_id;
  return Unsupported("AbortMultipartUpload");
}

std::shared_ptr<S3IO> CreateS3IO(S3LibraryType type, AwsS3ClientPool* pool) {
  (void)type;
  if (!pool) LogUnexpected("");
  return std::make_shared<AwsIO>(pool);
}

}  // namespace tiering
