/*
 * Turns S3 operations into signed HTTP exchanges and reduces each reply to an S3Outcome that is ok
 * or carries an error record. The operations go through Exchange, directly or by way of Send; it
 * builds host and path, picks the payload hash, signs, performs the request and hands a failure to
 * ClassifyFailure. Operations that need something from a 2xx reply check it afterwards and may
 * turn ok back to false, so ok must be tested before a result is used. They make no second attempt
 * themselves: the retryable flag leaves that to the caller.
 */
#include "mds/tiering/s3io/http/S3Client.h"

#include <algorithm>
#include <map>

namespace s3http {

namespace {

// The full header name, prefix included. HeadOf looks it up whole and also strips the prefix for
// its metadata map, so the value shows up both in old_etag_eid and in meta.
constexpr const char* kOldEtagEidHeader = "x-amz-meta-orvu-old-etag-eid";

// Built on the first call and only read after that; C++ runs the initialisation of a
// function-local static once even when threads race to it. Some codes share a number, as
// InternalFailure and InternalError do, and then only the name kept in the error record tells them
// apart.
const std::map<std::string, int>& CodeTable() {
  static const std::map<std::string, int> table = {
      {"IncompleteSignature", 0},
      {"InternalFailure", kind::kInternalFailure},
      {"InternalError", kind::kInternalFailure},
      {"InvalidAction", 2},
      {"InvalidClientTokenId", 3},
      {"InvalidParameterCombination", 4},
      {"InvalidQueryParameter", 5},
      {"InvalidParameterValue", 6},
      {"MissingAction", 7},
      {"MissingAuthenticationToken", 8},
      {"MissingParameter", 9},
      {"OptInRequired", 10},
      {"RequestExpired", 11},
      {"ExpiredToken", 11},
      {"ServiceUnavailable", kind::kServiceUnavailable},
      {"Throttling", kind::kThrottling},
      {"ThrottlingException", kind::kThrottling},
      {"ValidationError", 14},
      {"AccessDenied", kind::kAccessDenied},
      {"ResourceNotFound", kind::kResourceNotFound},
      {"UnrecognizedClient", 17},
      {"MalformedQueryString", 18},
      {"SlowDown", kind::kSlowDown},
      {"RequestTimeTooSkewed", 20},
      {"InvalidSignature", 21},
      {"SignatureDoesNotMatch", 22},
      {"InvalidAccessKeyId", 23},
      {"RequestTimeout", kind::kRequestTimeout},
      {"BucketAlreadyExists", 129},
      {"BucketAlreadyOwnedByYou", 130},
      {"InvalidObjectState", 131},
      {"NoSuchBucket", 132},
      {"NoSuchKey", kind::kNoSuchKey},
      {"NoSuchUpload", 134},
      {"ObjectAlreadyInActiveTierError", 135},
      {"ObjectNotInActiveTierError", 136},
  };
  return table;
}

// A reply without an error document is named by its status alone.
void Bodiless(long status, S3ErrorInfo* e) {
  // Failed HEAD requests end up here, since HTTP gives their replies no body.
  switch (status) {
    // A status cannot tell a missing bucket from a missing key, so the general not-found kind is
    // used. Callers of HeadObject have to test for kResourceNotFound: kNoSuchKey comes only from
    // an error document.
    case 404:
      e->kind = kind::kResourceNotFound;
      e->name = "NotFound";
      break;
    case 403:
      e->kind = kind::kAccessDenied;
      e->name = "AccessDenied";
      break;
    case 500:
      e->kind = kind::kInternalFailure;
      e->name = "InternalError";
      break;
    case 503:
      e->kind = kind::kServiceUnavailable;
      e->name = "ServiceUnavailable";
      break;
    // A 502 becomes kInternalFailure with the name "HTTP502"; a 412 becomes kUnknown with the name
    // "HTTP412".
    default:
      e->kind = status >= 500 ? kind::kInternalFailure : kind::kUnknown;
      e->name = "HTTP" + std::to_string(status);
  }
  e->message = "HTTP status " + std::to_string(status);
}

// Reads http_status, kind and name, so it must run after all three are set. Throttling and
// time-out codes count whatever the status: a 400 with RequestTimeout is retryable, a 400 with
// InvalidParameterValue is not. IncompleteBody has no entry in CodeTable and would come out as
// kUnknown, hence the test by name.
bool Retryable(const S3ErrorInfo& e) {
  return e.http_status >= 500 || e.kind == kind::kSlowDown || e.kind == kind::kThrottling ||
         e.kind == kind::kRequestTimeout || e.kind == kind::kNetworkConnection || e.name == "IncompleteBody";
}

}  // namespace

// The match is exact, case included. ClassifyFailure keeps the code as the record's name, so an
// unlisted code is still visible to the caller.
int KindOfCode(const std::string& code) {
  auto it = CodeTable().find(code);
  return it == CodeTable().end() ? kind::kUnknown : it->second;
}

// Looks at the transport first, because status and body count only when the exchange itself
// succeeded. Transport failures return early with http_status still 0 and set retryable by hand;
// replies get it from Retryable. Exchange also passes in a made-up reply when it cannot read the
// request body, and CompleteMultipartUpload passes a 200 that carries an error.
S3ErrorInfo ClassifyFailure(const HttpResponse& resp) {
  S3ErrorInfo e;
  switch (resp.transport) {
    case Transport::kOk:
      break;
    // GetObject uses the same kind and name when its own count finds a body short, so callers see
    // one error for both cases.
    case Transport::kShortBody:
      e.kind = kind::kNetworkConnection;
      e.name = "IncompleteBody";
      e.message = resp.transport_msg;
      e.retryable = true;
      return e;
    // Stays at retryable false, as does kLocalIo below: neither is counted as a network fault.
    case Transport::kTooLarge:
      e.kind = kind::kUnknown;
      e.name = "ReplyTooLarge";
      e.message = resp.transport_msg;
      return e;
    case Transport::kLocalIo:
      e.kind = kind::kUnknown;
      e.name = "LocalIoFailed";
      e.message = resp.transport_msg;
      return e;
    case Transport::kTimeout:
      e.kind = kind::kNetworkConnection;
      e.name = "Timeout";
      e.message = resp.transport_msg;
      e.retryable = true;
      return e;
    // Any other transport value, including one added later, is taken for a network failure that
    // may be retried.
    default:
      e.kind = kind::kNetworkConnection;
      e.name = resp.transport == Transport::kConnectFailed ? "ConnectFailed"
               : resp.transport == Transport::kReset       ? "ConnectionReset"
               : resp.transport == Transport::kTls         ? "TlsFailure"
                                                           : "NetworkError";
      e.message = resp.transport_msg;
      e.retryable = true;
      return e;
  }
  e.http_status = static_cast<int>(resp.status);
  XmlError xml;
  // A body that is not an S3 error document, such as the HTML page of a proxy, is also classified
  // by its status.
  if (!resp.body.empty() && ParseErrorXml(resp.body, &xml)) {
    e.kind = KindOfCode(xml.code);
    e.name = xml.code;
    e.message = xml.message.empty() ? "HTTP status " + std::to_string(resp.status) : xml.message;
  } else {
    Bodiless(resp.status, &e);
  }
  // Comes last, since it depends on the kind and name chosen above.
  e.retryable = Retryable(e);
  return e;
}

// Members are initialised in the order of their declaration. http_ reads cfg_.http, the parameter
// having been moved from by then, so cfg_ must stay declared before http_. An empty clock is
// replaced here so that Exchange can call clock_ without a test.
S3Client::S3Client(S3ClientConfig cfg, WallClock clock)
    : cfg_(std::move(cfg)),
      clock_(clock ? std::move(clock) : WallClock([] { return std::time(nullptr); })),
      http_(std::make_unique<HttpConnections>(cfg_.http)) {}

std::string S3Client::ServiceName() const { return std::string(cfg_.https ? "https://" : "http://") + cfg_.endpoint; }

// The time-out is left at its default of 0, which keeps the configured one in force.
S3Outcome S3Client::Send(const std::string& method, const std::string& bucket, const std::string& key,
                         const Fields& query, const Fields& headers) {
  return Exchange(method, bucket, key, query, headers, {}, nullptr);
}

// The order of steps matters: host, headers, query and payload hash must be in req before Sign
// sees it, and Authorization is added after. On return error is filled exactly when ok is false.
S3Outcome S3Client::Exchange(const std::string& method, const std::string& bucket, const std::string& key,
                             const Fields& query, const Fields& headers, std::string_view body, const BodyIO* io,
                             uint32_t timeout_ms) {
  SignRequest req;
  req.method = method;
  std::string host = cfg_.endpoint;
  // Bucket "b", key "k/1" and endpoint "h:9000" give host "b.h:9000" with path "/k/1", or in path
  // style host "h:9000" with path "/b/k/1". An empty bucket takes the path-style branch, so no
  // host begins with a dot.
  if (cfg_.virtual_hosted && !bucket.empty()) {
    host = bucket + "." + cfg_.endpoint;
    req.path = "/" + key;
  } else {
    req.path = bucket.empty() ? "/" : "/" + bucket + (key.empty() ? "" : "/" + key);
  }
  req.query = query;
  // SigV4 signs the Host header, so this value has to be the host that the URL below names;
  // otherwise the store computes another signature and refuses the request.
  req.headers.emplace_back("host", host);
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  if (cfg_.https) {
    // TLS guards the body on the way: it is not read twice to sign it.
    if (!body.empty() || (io && io->read) || method == "PUT" || method == "POST") req.payload_hash = kUnsignedPayload;
  } else if (io && io->read) {
    // Plain HTTP: the signed digest is the only check that the store got the bytes we sent.
    bool hashed = io->rewind && SigV4::Sha256HexOf(io->read, io->read_size, &req.payload_hash);
    // Perform must start from the first byte again, so this has to come between hashing and
    // sending.
    if (io->rewind) io->rewind();
    if (!hashed) {
      // Nothing has been sent yet. The failure is dressed as a reply with a local transport error
      // so that callers get the usual kind of record.
      S3Outcome failed;
      failed.resp.transport = Transport::kLocalIo;
      failed.resp.transport_msg = "cannot read the request body to sign it";
      failed.error = ClassifyFailure(failed.resp);
      return failed;
    }
  } else if (!body.empty()) {
    req.payload_hash = SigV4::Sha256Hex(body);
  }
  // The clock is read anew for each request, because a signature carries its time and the store
  // refuses one that is too far off.
  std::string auth = SigV4::Sign(req, cfg_.creds, cfg_.region, clock_());
  req.headers.emplace_back("Authorization", auth);
  // Path and query come from the same req that was signed, so that the target on the wire agrees
  // with the signature.
  std::string url = std::string(cfg_.https ? "https://" : "http://") + host + SigV4::EncodedTarget(req);

  S3Outcome out;
  out.resp = http_->Perform(method, url, req.headers, body, io, timeout_ms);
  // A redirect is a failure here too: a 304 without a body becomes kUnknown, named "HTTP304".
  if (out.resp.transport == Transport::kOk && out.resp.status >= 200 && out.resp.status < 300) {
    out.ok = true;
  } else {
    out.error = ClassifyFailure(out.resp);
  }
  return out;
}

S3Outcome S3Client::HeadBucket(const std::string& bucket) { return Send("HEAD", bucket, "", {}, {}); }

namespace {

// A missing or unreadable header leaves its field at the default, since ParseU64 writes only on
// success. A size of 0 can therefore mean an empty object or no length at all; HeadObject rules
// out the second before it calls this.
ObjectHead HeadOf(const HttpResponse& resp) {
  ObjectHead head;
  if (const std::string* len = resp.Header("content-length")) ParseU64(*len, &head.size);
  head.total_size = head.size;
  // "bytes 0-49/1000" with a Content-Length of 50 gives size 50 and total_size 1000. A total of
  // "*" does not parse, and total_size stays equal to size.
  if (const std::string* range = resp.Header("content-range")) {
    size_t slash = range->rfind('/');
    uint64_t total = 0;
    if (slash != std::string::npos && ParseU64(std::string_view(*range).substr(slash + 1), &total)) {
      head.total_size = total;
    }
  }
  if (const std::string* etag = resp.Header("etag")) head.etag = *etag;
  if (const std::string* lm = resp.Header("last-modified")) {
    if (!ParseHttpDateMs(*lm, &head.mtime_ms)) head.mtime_ms = 0;
  }
  constexpr std::string_view kPrefix = "x-amz-meta-";
  // The comparison is exact, so it relies on header names being in lower case.
  for (const auto& [name, value] : resp.headers) {
    if (name.compare(0, kPrefix.size(), kPrefix) == 0) head.meta[name.substr(kPrefix.size())] = value;
  }
  if (const std::string* meta = resp.Header(kOldEtagEidHeader)) {
    head.has_old_etag_eid = true;
    head.old_etag_eid = *meta;
  }
  return head;
}

// "bytes=A-B" or "bytes=A-" as sent (a range this client makes), else false.
bool ParseAskedRange(const std::string& range, uint64_t* first, uint64_t* last, bool* open_end) {
  constexpr std::string_view kBytes = "bytes=";
  if (range.compare(0, kBytes.size(), kBytes) != 0) return false;
  const std::string_view spec = std::string_view(range).substr(kBytes.size());
  const size_t dash = spec.find('-');
  // A suffix range such as "bytes=-5" has no first number and is refused here.
  if (dash == std::string_view::npos || !ParseU64(spec.substr(0, dash), first)) return false;
  *open_end = dash + 1 == spec.size();
  // last is not written for an open end; callers must look at open_end before they use it.
  if (*open_end) return true;
  return ParseU64(spec.substr(dash + 1), last) && *last >= *first;
}

// Why a GET's reply of got body bytes is not the whole of what was asked ("" when it is): a
// partial reply must name the range it carries, start where asked and carry all of it, and end
// at the asked end or the object's end; a whole-object reply answers only a range from byte 0
// and must have a length or chunked framing (a body read to the close may have been cut).
std::string ShortOfRange(const HttpResponse& resp, const std::string& range, uint64_t got) {
  uint64_t first = 0, last = 0;
  bool open_end = true;
  // A range that does not parse leaves ranged false: the reply is then checked for agreement with
  // itself but not with what was asked.
  const bool ranged = !range.empty() && ParseAskedRange(range, &first, &last, &open_end);
  if (resp.status == 206) {
    const std::string* cr = resp.Header("content-range");
    uint64_t a = 0, b = 0, total = 0;
    bool parsed = false;
    if (cr != nullptr && cr->compare(0, 6, "bytes ") == 0) {
      const std::string_view v = std::string_view(*cr).substr(6);
      const size_t dash = v.find('-'), slash = v.find('/');
      // Requiring b >= a keeps b - a + 1 below from wrapping around.
      parsed = dash != std::string_view::npos && slash != std::string_view::npos && dash < slash &&
               ParseU64(v.substr(0, dash), &a) && ParseU64(v.substr(dash + 1, slash - dash - 1), &b) && b >= a;
      const std::string_view t = v.substr(slash == std::string_view::npos ? v.size() : slash + 1);
      // A total of "*" means that the server does not know the size. It is kept as 0, which no
      // valid total can be because b < total.
      if (parsed && t != "*") parsed = ParseU64(t, &total) && b < total;
      if (parsed && t == "*") total = 0;
    }
    if (!parsed) return "partial reply without a readable Content-Range";
    if (ranged && a != first) return "partial reply starts at " + std::to_string(a) + ", asked " + std::to_string(first);
    // Both ends are inclusive, so "bytes 0-49/1000" must come with 50 bytes.
    if (got != b - a + 1) {
      return "partial reply carries " + std::to_string(got) + " of the " + std::to_string(b - a + 1) + " bytes it names";
    }
    // Asking "bytes=0-99" of a 50-byte object brings "bytes 0-49/50": b is not 99, but b + 1
    // equals the total, so the reply is whole. With an unknown total a closed range must end
    // exactly where asked.
    const bool at_object_end = total != 0 && b + 1 == total;
    if (ranged && !open_end && b != last && !at_object_end) {
      return "partial reply ends at " + std::to_string(b) + " before the asked " + std::to_string(last);
    }
    // With an unknown total the end of an open range cannot be checked, and the reply passes.
    if (ranged && open_end && total != 0 && !at_object_end) {
      return "partial reply ends at " + std::to_string(b) + " before the object's end";
    }
    return "";
  }
  if (resp.status < 200 || resp.status >= 300) return "";
  // A server that ignores the Range header answers 200 from byte 0; taken as the answer to
  // "bytes=500-", its data would land at the wrong offset.
  if (ranged && first != 0) return "whole-object reply to a range from byte " + std::to_string(first);
  const std::string* te = resp.Header("transfer-encoding");
  const bool chunked = te != nullptr && te->find("chunked") != std::string::npos;
  if (resp.Header("content-length") == nullptr && !chunked && got != 0) return "reply body without a length";
  return "";
}

// For replies that arrived with a success status but cannot be used. They are not retryable unless
// the caller changes that, as UploadPart does.
S3ErrorInfo BadReply(const S3Outcome& o, const std::string& what) {
  return S3ErrorInfo{kind::kUnknown, "BadReply", what, false, static_cast<int>(o.resp.status)};
}

}  // namespace

std::string MetaHeader(const std::string& name) { return "x-amz-meta-" + name; }

S3Outcome S3Client::HeadObject(const std::string& bucket, const std::string& key, ObjectHead* out,
                               uint32_t timeout_ms) {
  // Calls Exchange rather than Send, which has no time-out parameter.
  S3Outcome o = Exchange("HEAD", bucket, key, {}, {}, {}, nullptr, timeout_ms);
  if (!o.ok) return o;
  uint64_t size = 0;
  const std::string* len = o.resp.Header("content-length");
  // Checked before HeadOf, which would report a missing length as an object of 0 bytes.
  if (!len || !ParseU64(*len, &size)) {
    o.ok = false;
    o.error = S3ErrorInfo{kind::kUnknown, "BadReply", "HEAD reply without a valid Content-Length", false,
                          static_cast<int>(o.resp.status)};
    return o;
  }
  *out = HeadOf(o.resp);
  return o;
}


S3Outcome S3Client::GetObject(const std::string& bucket, const std::string& key, const std::string& range,
                              const BodyIO* io, ObjectHead* out, const std::string& if_match) {
  Fields headers;
  if (!range.empty()) headers.emplace_back("range", range);
  if (!if_match.empty()) headers.emplace_back("if-match", if_match);
  // The body's bytes are counted on their way to the caller's sink: a reply that ends before the
  // range it names, or that names no range and has no framing, must not pass as whole.
  uint64_t got = 0;
  BodyIO counted;
  const BodyIO* use = io;
  if (io != nullptr && io->sink) {
    // The copy keeps the other members of io. The lambda refers to got and io, which both outlive
    // the Exchange call that uses it.
    counted = *io;
    counted.sink = [&got, io](const char* data, size_t len) {
      // Bytes count once the caller's sink has accepted them; a refusal is passed on unchanged.
      if (!io->sink(data, len)) return false;
      got += len;
      return true;
    };
    use = &counted;
  }
  S3Outcome o = Exchange("GET", bucket, key, {}, headers, {}, use);
  if (!o.ok) return o;
  // Without a sink the body was collected in the reply, so its size is the count.
  if (use == io) got = o.resp.body.size();
  const std::string why = ShortOfRange(o.resp, range, got);
  if (!why.empty()) {
    o.ok = false;
    // The sink has already had the bytes by now, so a caller that retries the same range must
    // discard them first.
    o.error = S3ErrorInfo{kind::kNetworkConnection, "IncompleteBody", why, true, static_cast<int>(o.resp.status)};
    return o;
  }
  *out = HeadOf(o.resp);
  return o;
}

// A reply without an ETag is still a success and sets *etag to "", unlike in UploadPart. After a
// failure *etag is untouched.
S3Outcome S3Client::PutObject(const std::string& bucket, const std::string& key, const Fields& headers,
                              const BodyIO* io, std::string_view body, std::string* etag) {
  S3Outcome o = Exchange("PUT", bucket, key, {}, headers, body, io);
  if (o.ok) {
    const std::string* e = o.resp.Header("etag");
    *etag = e ? *e : "";
  }
  return o;
}

S3Outcome S3Client::CreateMultipartUpload(const std::string& bucket, const std::string& key, const Fields& headers,
                                          std::string* upload_id) {
  S3Outcome o = Exchange("POST", bucket, key, {{"uploads", ""}}, headers, {}, nullptr);
  if (!o.ok) return o;
  std::string id;
  // ParseResultField also succeeds on an empty element, hence the separate test for an empty id.
  if (!ParseResultField(o.resp.body, "InitiateMultipartUploadResult", "UploadId", &id) || id.empty()) {
    o.ok = false;
    o.error = BadReply(o, "upload start reply without an upload id");
    return o;
  }
  // The id goes into the signed query of every part and of the completion: one of megabytes, or
  // with control bytes, is no id a store makes.
  constexpr size_t kMaxUploadId = 1024;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass for a
  // control byte.
  const bool plain = std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (id.size() > kMaxUploadId || !plain) {
    o.ok = false;
    o.error = BadReply(o, "upload id of " + std::to_string(id.size()) + " bytes" + (plain ? "" : " with control bytes"));
    return o;
  }
  *upload_id = std::move(id);
  return o;
}

S3Outcome S3Client::UploadPart(const std::string& bucket, const std::string& key, const std::string& upload_id,
                               int32_t part_number, std::string_view body, const std::string& content_md5,
                               std::string* etag) {
  Fields headers;
  if (!content_md5.empty()) headers.emplace_back("content-md5", content_md5);
  S3Outcome o = Exchange("PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}},
                         headers, body, nullptr);
  if (o.ok) {
    const std::string* e = o.resp.Header("etag");
    *etag = e ? *e : "";
    if (etag->empty()) {
      // The completion names each part by its ETag: without one the part was not acknowledged.
      o.ok = false;
      o.error = BadReply(o, "part upload reply without an ETag");
      // BadReply says not retryable, but a part can be sent again under the same number, where it
      // replaces the earlier one.
      o.error.retryable = true;
    }
  }
  return o;
}

S3Outcome S3Client::CompleteMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& upload_id,
                                            const std::vector<CompletedPartRef>& parts, std::string* etag) {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given, and S3 wants them by ascending part number, so the
  // caller must sort them. ETags usually carry their own double quotes, which XmlEscape turns into
  // &quot;.
  for (const auto& p : parts) {
    xml += "<Part><ETag>" + XmlEscape(p.etag) + "</ETag><PartNumber>" + std::to_string(p.part_number) +
           "</PartNumber></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  S3Outcome o = Exchange("POST", bucket, key, {{"uploadId", upload_id}}, {{"content-type", "application/xml"}}, xml,
                         nullptr);
  if (!o.ok) return o;
  // The store may fail a completion after it has begun its reply: the error then comes in a 200.
  XmlError err;
  // A normal result has another root element, so ParseErrorXml returns false for it. When it finds
  // an error, kind and name come from the document while http_status stays 200.
  if (ParseErrorXml(o.resp.body, &err)) {
    o.ok = false;
    o.error = ClassifyFailure(o.resp);
    return o;
  }
  std::string e;
  if (!ParseResultField(o.resp.body, "CompleteMultipartUploadResult", "ETag", &e)) {
    o.ok = false;
    o.error = BadReply(o, "completion reply without an ETag");
    return o;
  }
  *etag = std::move(e);
  return o;
}

S3Outcome S3Client::AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id) {
  return Send("DELETE", bucket, key, {{"uploadId", upload_id}}, {});
}

S3Outcome S3Client::DeleteObject(const std::string& bucket, const std::string& key) {
  return Send("DELETE", bucket, key, {}, {});
}

S3Outcome S3Client::ListObjects(const std::string& bucket, const std::string& prefix, const std::string& marker,
                                uint32_t max_keys, ListPage* out) {
  // URL-encoded keys: a key with a byte XML 1.0 cannot carry (a control byte) would otherwise
  // make the whole page unreadable, and with it every listing of the bucket.
  Fields query = {{"prefix", prefix}, {"max-keys", std::to_string(max_keys)}, {"encoding-type", "url"}};
  // The marker is the key after which the listing goes on; leaving it out starts at the first key
  // under the prefix.
  if (!marker.empty()) query.emplace_back("marker", marker);
  S3Outcome o = Send("GET", bucket, "", query, {});
  if (!o.ok) return o;
  std::string why;
  ListPage page;
  // A page is taken whole or not at all: one unreadable entry fails the call and leaves *out as it
  // was, so no key is dropped silently.
  if (!ParseListPage(o.resp.body, &page, &why)) {
    o.ok = false;
    o.error = S3ErrorInfo{kind::kUnknown, "BadReply", "listing reply refused: " + why, false,
                          static_cast<int>(o.resp.status)};
    return o;
  }
  *out = std::move(page);
  return o;
}

}  // namespace s3http
