// The S3 requests of the tiering code against one endpoint of one bucket: signing (SigV4.h),
// addressing (virtual-hosted or path-style), the HTTP exchange (HttpConnections.h), the reply
// parsing (S3Xml.h) and the classification of failures into error records (the error table).
// One client per endpoint; thread-safe except OverrideEndpoint, which its one owner calls
// between requests.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mds/tiering/s3io/http/HttpConnections.h"
#include "mds/tiering/s3io/http/S3Xml.h"
#include "mds/tiering/s3io/http/SigV4.h"

namespace s3http {

// Numbers of the error kinds, as the S3 status mapping counts them.
namespace kind {
constexpr int kInternalFailure = 1;
constexpr int kServiceUnavailable = 12;
constexpr int kThrottling = 13;
constexpr int kAccessDenied = 15;
constexpr int kResourceNotFound = 16;
constexpr int kSlowDown = 19;
constexpr int kRequestTimeout = 24;
constexpr int kNetworkConnection = 99;
constexpr int kUnknown = 100;
constexpr int kNoSuchKey = 133;
}  // namespace kind

// One failed request: kind number, exception name ("NoSuchKey", "IncompleteBody"), message.
struct S3ErrorInfo {
  int kind = kind::kUnknown;
  std::string name;
  std::string message;
  bool retryable = false;
  int http_status = 0;  // 0 when no reply came
};

// The error table: the record of a reply that is not a success, or of a transport failure.
S3ErrorInfo ClassifyFailure(const HttpResponse& resp);
// The kind named by an XML error code; kUnknown for codes this table does not know.
int KindOfCode(const std::string& code);

struct S3ClientConfig {
  std::string endpoint;         // "host[:port]" as configured
  bool https = true;
  bool virtual_hosted = true;   // bucket in the host name, else in the path
  std::string region;           // empty: us-east-1
  Credentials creds;
  HttpOptions http;
};

struct S3Outcome {
  bool ok = false;
  S3ErrorInfo error;  // when !ok
  HttpResponse resp;
};

struct ObjectHead {
  uint64_t size = 0;        // Content-Length: of the reply's range for a ranged GET
  uint64_t total_size = 0;  // the whole object's size (Content-Range of a ranged GET, else size)
  std::string etag;         // as sent
  int64_t mtime_ms = 0;
  bool has_old_etag_eid = false;
  std::string old_etag_eid;
  std::map<std::string, std::string> meta;  // user metadata, names without "x-amz-meta-"
};

struct CompletedPartRef {
  int32_t part_number = 0;
  std::string etag;  // as the part upload returned it
};

// "x-amz-meta-" in front of a user-metadata name.
std::string MetaHeader(const std::string& name);

class S3Client {
 public:
  // Seconds since the epoch for the request date; tests pin it.
  using WallClock = std::function<std::time_t()>;

  explicit S3Client(S3ClientConfig cfg, WallClock clock = nullptr);
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  S3Outcome HeadBucket(const std::string& bucket);
  // timeout_ms, when not 0, replaces the request time-out of the options for this request.
  S3Outcome HeadObject(const std::string& bucket, const std::string& key, ObjectHead* out, uint32_t timeout_ms = 0);
  S3Outcome DeleteObject(const std::string& bucket, const std::string& key);
  // marker is sent only when not empty; prefix always.
  S3Outcome ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                        uint32_t max_keys, ListPage* out);

  // range "" reads the whole object; io->sink receives the body of a success reply, else the
  // body lands in the outcome's reply. out is filled from the reply headers. A non-empty
  // if_match makes the read conditional on that ETag (412 when the object has another).
  S3Outcome GetObject(const std::string& bucket, const std::string& key, const std::string& range, const BodyIO* io,
                      ObjectHead* out, const std::string& if_match = "");
  // The body comes from io->read (io->read_size bytes), or from body when io is null.
  S3Outcome PutObject(const std::string& bucket, const std::string& key, const Fields& headers, const BodyIO* io,
                      std::string_view body, std::string* etag);
  S3Outcome CreateMultipartUpload(const std::string& bucket, const std::string& key, const Fields& headers,
                                  std::string* upload_id);
  // content_md5 (Base64) is sent when not empty.
  S3Outcome UploadPart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                       int32_t part_number, std::string_view body, const std::string& content_md5,
                       std::string* etag);
  // A success reply that carries an error document is a failure.
  S3Outcome CompleteMultipartUpload(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                    const std::vector<CompletedPartRef>& parts, std::string* etag);
  S3Outcome AbortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);

  // Any bodiless request (empty-payload hash); key may be empty for bucket requests.
  S3Outcome Send(const std::string& method, const std::string& bucket, const std::string& key, const Fields& query,
                 const Fields& headers);

  // Points the client at another endpoint (the bucket test walks the endpoints this way).
  void OverrideEndpoint(const std::string& endpoint) { cfg_.endpoint = endpoint; }
  // "https://host:port": the endpoint as log lines show it.
  std::string ServiceName() const;
  const S3ClientConfig& config() const { return cfg_; }
  uint32_t max_connections() const { return cfg_.http.max_connections; }

 private:
  S3Outcome Exchange(const std::string& method, const std::string& bucket, const std::string& key,
                     const Fields& query, const Fields& headers, std::string_view body, const BodyIO* io,
                     uint32_t timeout_ms = 0);

  S3ClientConfig cfg_;
  WallClock clock_;
  std::unique_ptr<HttpConnections> http_;
};

}  // namespace s3http
