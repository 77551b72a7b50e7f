/*
 * Moves objects between an S3 store and local files or memory, and also heads, lists, deletes and
 * probes. A request borrows a client from the pool while the method runs and goes through a loop
 * that turns from a failed endpoint to the next active one. Small transfers are one request;
 * larger ones go through the transfer manager with a restart loop of their own. An upload shared
 * by several writers needs its steps in order: create the id, put the parts, then complete with
 * the collected part list or abort. Downloads compare etag and stored marker with the caller's
 * expectation once the bytes have landed. The abort predicate and the parser flag are process-wide
 * and shared by the AwsIO objects.
 */
#include "mds/tiering/s3io/AwsIO.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <streambuf>
#include <thread>
#include <vector>

#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/S3Error.h"
#include "mds/tiering/s3io/TransferManager.h"
#include "mds/tiering/s3io/http/HttpConnections.h"
#include "mds/tiering/s3io/http/S3Client.h"
#include "mds/tiering/s3io/http/S3Xml.h"

namespace tiering {

namespace {

// TestBucket refuses a longer host list before it sends a request; its message spells the number
// out, so both change together.
constexpr size_t kMaxTestEndpoints = 10;
// Attempts per endpoint, the first one included.
constexpr int kTestAttempts = 3;
// The bucket test's own client keeps the S3 library's usual defaults, not the pool's settings.
constexpr uint32_t kTestConnectTimeoutMs = 1000;
constexpr uint32_t kTestRequestTimeoutMs = 3000;
constexpr uint32_t kTestMaxConnections = 25;

// Guards abort_predicate: copying a std::function while another thread assigns it would be a data
// race.
std::mutex abort_lock;
// True from the end of InitParser to the start of CleanupParser, so a reader that sees true finds
// both libraries initialised.
std::atomic<bool> parser_started{false};
S3IO::AbortCheck abort_predicate;

// Only logs; the caller carries on with whatever it has.
void LogUnexpected(const char* what) { ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Unexpected condition {}", what); }

// Holds a pooled client from Reference to Release on every path.
class PooledClient {
 public:
  // The configuration is held by reference and used again for the release, so it must outlive this
  // object and still describe the same bucket then. A null pool or a refused reference leaves the
  // client empty, which callers test through get().
  PooledClient(AwsS3ClientPool* pool, const S3BucketCfg& cfg) : pool_(pool), cfg_(cfg) {
    if (pool_) client_ = pool_->Reference(cfg_, true);
  }
  // Gives back only what was taken. The member client_ is destroyed after this body, so the client
  // is still alive while the pool handles the release.
  ~PooledClient() {
    if (client_) pool_->Release(cfg_, true);
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  AwsS3Client* get() const { return client_.get(); }
  const std::shared_ptr<AwsS3Client>& shared() const { return client_; }

 private:
  AwsS3ClientPool* pool_;
  const S3BucketCfg& cfg_;
  std::shared_ptr<AwsS3Client> client_;
};

// The endpoint retry loop around one request; on_retry logs a retryable failure and marks the
// endpoint down (or not) before the next attempt.
template <class Send, class OnRetry>
s3http::S3Outcome RetryLoop(AwsS3Client& client, Send send, OnRetry on_retry) {
  // The attempt made when no endpoint is active is the last one, and its outcome is returned
  // whatever it is. With two endpoints that both fail retryably and are marked down, that makes
  // three sends: one to each, then one to the endpoint picked as a fallback.
  for (;;) {
    ClientManager* m = nullptr;
    bool active = client.FetchNextActive(&m);
    s3http::S3Outcome out = send(*m->client);
    if (!active || out.ok) return out;
    // An error that another endpoint would not cure goes back at once, and the endpoint stays up.
    if (!AwsIO::ShouldRetry(out.error)) return out;
    on_retry(m, out.error);
  }
}

template <class Send>
s3http::S3Outcome SendWithRetry(AwsS3Client& client, const std::string& key_text, Send send) {
  // key_text serves the log line alone; the request itself is whatever send captured. Because send
  // runs once per attempt, it has to reset any state a broken attempt left behind.
  return RetryLoop(client, send, [&](ClientManager* m, const s3http::S3ErrorInfo& err) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Retry index={} err={} key={}", m->index, err.message, key_text);
    client.SetDown(m);
  });
}

// Shapes a missing client like a failed request, so callers need one error path instead of two.
s3http::S3Outcome NoClient() {
  s3http::S3Outcome out;
  out.error.kind = s3http::kind::kUnknown;
  out.error.name = "NoClient";
  out.error.message = "no S3 client for the bucket configuration";
  return out;
}

// A request whose caller's time budget ran out before it was sent; not retried.
s3http::S3Outcome BudgetSpent(uint32_t budget_ms) {
  // The network kind is what makes HeadObject report a spent budget as transient rather than as a
  // refused request.
  s3http::S3Outcome out;
  out.error.kind = s3http::kind::kNetworkConnection;
  out.error.name = "Timeout";
  out.error.message = "time budget of " + std::to_string(budget_ms) + " ms spent";
  return out;
}

}  // namespace

// The pool is kept as a plain pointer and must outlive this object. It may be null: the requests
// then find no client and end in an error status.
AwsIO::AwsIO(AwsS3ClientPool* pool) : pool_(pool) {}

// A body that broke off is worth another attempt even when the error is not flagged retryable,
// since asking again can deliver it whole.
bool AwsIO::ShouldRetry(const s3http::S3ErrorInfo& err) { return err.retryable || err.name == "IncompleteBody"; }

S3Error AwsIO::ToS3Error(const s3http::S3ErrorInfo& err) {
  S3Error e;
  // The kind is cast, not mapped: the numbers in s3http::kind and in S3ErrorType have to stay
  // equal. CompleteMultipartUpload relies on the same match in the other direction.
  e.type = static_cast<S3ErrorType>(err.kind);
  e.exception_name = err.name;
  e.message = err.message;
  return e;
}

// Hands out a copy, so the caller runs the predicate without holding the lock, and a later
// InitForOsd does not pull it away in the middle of a call.
S3IO::AbortCheck AwsIO::ShouldAbortAwsTask() {
  std::lock_guard<std::mutex> guard(abort_lock);
  return abort_predicate;
}

// The flag goes up last, after both libraries are ready. CleanupParser undoes the steps in
// reverse, lowering the flag first so that ParserStarted stops answering true before anything is
// torn down.
void AwsIO::InitParser() {
  s3http::HttpConnections::GlobalInit();
  s3http::XmlInit();
  parser_started.store(true);
}

void AwsIO::CleanupParser() {
  parser_started.store(false);
  s3http::XmlCleanup();
  s3http::HttpConnections::GlobalCleanup();
}

bool AwsIO::ParserStarted() { return parser_started.load(); }

// The base class gets a null callback because the predicate is kept in this file instead. There is
// one for the whole process, so the latest call replaces what an earlier AwsIO object set.
void AwsIO::InitForOsd(uint16_t first, uint16_t second, S3BucketCfg& cfg, AbortCheck cb) {
  S3IO::InitForOsd(first, second, cfg, nullptr);
  // Read before the move below, after which the state of cb can no longer be relied on. An empty
  // callback is stored all the same and then logged.
  bool empty = !cb;
  {
    std::lock_guard<std::mutex> guard(abort_lock);
    abort_predicate = std::move(cb);
  }
  if (empty) LogUnexpected("ShouldAbortAwsTask not callable");
}

// Fills size, etag, time and marker in the context on success alone; after a failure they keep
// their earlier values. A budget of 0 means no time limit. The flag has no effect here.
Status AwsIO::HeadObject(Context& ctx, bool flag) {
  (void)flag;
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  s3http::ObjectHead head;
  // One deadline for all attempts together, not one per endpoint. With a budget of 1000 ms and a
  // first endpoint that fails after 700, the next attempt is given about 300.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.budget_ms);
  auto send = [&](s3http::S3Client& c) {
    if (ctx.budget_ms == 0) return c.HeadObject(cfg.bucket_name, ctx.key, &head);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The remainder must be checked while it is still signed: cast to uint32_t, -100 would become
    // a timeout of some 49 days.
    if (left <= 0) return BudgetSpent(ctx.budget_ms);
    return c.HeadObject(cfg.bucket_name, ctx.key, &head, static_cast<uint32_t>(left));
  };
  s3http::S3Outcome out = pc.get() ? SendWithRetry(*pc.get(), ctx.key, send) : NoClient();
  if (out.ok) {
    ctx.old_etag_eid = head.old_etag_eid;
    ctx.size = head.size;
    ctx.etag = head.etag;
    // Etags from heads, listings, uploads and downloads all pass through the same Strip, which
    // keeps them comparable with each other.
    StringTk::Strip(ctx.etag);
    ctx.mtime_ms = head.mtime_ms;
    return kStatusOk;
  }
  int k = out.error.kind;
  // A missing object is an ordinary answer and a network failure may pass, so neither writes an
  // error line; the remaining kinds do.
  if (k == s3http::kind::kResourceNotFound || k == s3http::kind::kNoSuchKey) return kStatusS3NotFound;
  if (k == s3http::kind::kNetworkConnection) return kStatusS3Transient;
  ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to head object={} err={} msg={}", ctx.key, k, out.error.message);
  return kStatusS3Request;
}

// Works on the bucket this object is bound to. A store error keeps its kind through
// FromAwsS3Error, while a missing client gives the general request error.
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

// Reads one page from the bucket named in the context, not the bound one. The caller repeats the
// call with the same context while truncated is set, and marker carries the position between
// calls.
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
  // The context is left untouched on failure, so the same page can be asked for again.
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to list objects req={} err={}", key_text, out.error.message);
    return kStatusS3Request;
  }
  // The page replaces the previous one: a caller that wants the whole listing has to take the
  // objects out between calls.
  lc.objects.clear();
  for (auto& o : page.contents) {
    ObjectMeta meta;
    meta.key = std::move(o.key);
    meta.size = o.size;
    meta.last_modify_time = o.mtime_ms;
    meta.etag = std::move(o.etag);
    // Done before the move into the list, so stored entries carry the stripped form that the
    // download checks expect.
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

// Probes every host of the given configuration with a client of its own, so the pool's endpoint
// states are not touched. With stop set, the first failing endpoint ends the test and is named in
// the message. Without it, one answering endpoint is enough for success, and the message may still
// hold an error. For hosts A (down) and B (up), stop gives A's error and no success; otherwise the
// result is success with A's error text.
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
  // Protocol 0 and an unset protocol both mean https; another value means plain http. The
  // addressing style below has no such rule for unset: 0 alone selects virtual-hosted names.
  c.https = cfg.protocol == 0 || cfg.protocol == S3BucketCfg::kUnset;
  c.virtual_hosted = cfg.uri == 0;
  c.region = cfg.region;
  c.creds.access = cfg.access.value();
  c.creds.secret = cfg.secret.value();
  c.creds.token = cfg.token.value();
  c.http.connect_timeout_ms = kTestConnectTimeoutMs;
  c.http.request_timeout_ms = kTestRequestTimeoutMs;
  c.http.max_connections = kTestMaxConnections;
  // The certificate file is the one setting taken from the pool, so https hosts are verified
  // against the same file as in normal operation.
  if (pool_) c.http.ca_file = pool_->settings().extra.ca_file;
  // A starting value for the constructor; the loop overrides the endpoint before each probe.
  c.endpoint = endpoints.front();
  s3http::S3Client client(std::move(c));

  bool answered = false;
  std::string kept;
  for (const auto& ep : endpoints) {
    client.OverrideEndpoint(ep);
    s3http::S3Outcome out;
    for (int attempt = 0; attempt < kTestAttempts; attempt++) {
      out = client.HeadBucket(cfg.bucket_name);
      // Looks at the retryable flag alone. A final error, such as refused credentials, would come
      // back the same, so the remaining attempts are skipped.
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
    // Later failures overwrite earlier ones, so the message ends up with the last failing
    // endpoint's error, or empty when all answered.
    kept = out.error.message;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Test hostname={}, bucket={}, err={}", bound_hosts, cfg.bucket_name, kept);
  result.message = kept;
  result.success = answered;
  return result;
}

namespace {

// Name of the metadata entry that holds the etag+eid marker. CreateMultipartUploadID writes it
// through MetaHeader, while the downloads look it up under this bare name; the two have to agree.
constexpr const char* kOldEtagEidKey = "orvu-old-etag-eid";
constexpr const char* kContentType = "text/plain";
// Wait between a failed transfer and its restart. Moving to another endpoint also goes through a
// restart, so it waits as well.
constexpr std::chrono::milliseconds kRestartPause{1000};

// True only when the caller expects a definite etag and both the etag and the marker disagree.
// Example: expected "a1", found "b2", expected marker "a1e7". An object marked "a1e7" still counts
// as the same content under a new etag; one with no marker has changed. An expectation that is
// empty or "ETAG_INVALID" switches the check off.
bool RemoteChanged(const std::string& expect, const std::string& now, const std::string& now_meta,
                   const std::string& expect_meta) {
  return expect != "ETAG_INVALID" && !expect.empty() && expect != now && now_meta != expect_meta;
}

std::string MetaValue(const std::map<std::string, std::string>& meta, const std::string& name) {
  auto it = meta.find(name);
  return it == meta.end() ? "" : it->second;
}

// HTTP ranges include their last byte, hence the -1: offset 4096 and length 1024 give
// "bytes=4096-5119". Length 0 leaves the end open and reads from the offset to the end of the
// object.
std::string RangeText(uint64_t object_offset, uint64_t length) {
  if (length != 0) return fmt::format("bytes={}-{}", object_offset, object_offset + length - 1);
  return fmt::format("bytes={}-", object_offset);
}

bool NotFoundKind(int kind) { return kind == s3http::kind::kResourceNotFound || kind == s3http::kind::kNoSuchKey; }

// Sole owner of a descriptor, which it closes on every return path. A negative value stands for a
// failed or omitted open and is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Close() {
    int rc = fd_ >= 0 ? close(fd_) : 0;
    // Forgetting the number stops the destructor from closing it a second time, when another
    // thread may already have been given the same one.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because pwrite may take fewer bytes than offered, and goes on after an interrupting
// signal. A return of 0 counts as failure, since repeating it could spin without progress. Offsets
// are explicit, so the descriptor's own position does not matter.
bool WriteAll(int fd, const char* data, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pwrite(fd, data, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return true;
}

// Succeeds only with exactly len bytes: reaching the end of the file early is a failure, so a file
// that shrinks after the size check cannot pass for a full part.
bool ReadAll(int fd, char* dst, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = pread(fd, dst, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dst += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return true;
}

// The Content-MD5 form is the Base64 of the 16 digest bytes, not of their hex text. The hex string
// is therefore turned back into bytes first, two digits at a time: "d4" becomes the byte 0xd4. The
// result has 24 characters.
std::string Md5Base64(const char* data, size_t len) {
  std::string hex;
  StringTk::GetMD5(hex, data, len);
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return StringTk::Base64Encode(raw);
}

s3http::Fields MetaHeaders(const std::map<std::string, std::string>& meta) {
  s3http::Fields headers;
  for (const auto& [k, v] : meta) headers.emplace_back(s3http::MetaHeader(k), v);
  return headers;
}

// A stream buffer over memory the caller owns: the transfer writes each part at its place.
class PreallocatedStreamBuf : public std::streambuf {
 public:
  // Both areas span the whole buffer, so reads see its memory whether or not it was written. There
  // is no overflow handler: a write past the end fails the stream instead of touching memory
  // behind it.
  PreallocatedStreamBuf(char* buf, size_t len) {
    setp(buf, buf + len);
    setg(buf, buf, buf + len);
  }

 protected:
  // Turns a relative seek into an absolute one and leaves the range check to seekpos. In a
  // 100-byte buffer, -10 from the end becomes position 90.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? epptr() - pbase() : pptr() - pbase();
    return seekpos(pos_type(base + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    off_type p = off_type(pos);
    // A position equal to the length is allowed, as the place just behind the last byte; beyond it
    // the seek fails and nothing moves.
    if (p < 0 || p > epptr() - pbase()) return pos_type(off_type(-1));
    if (which & std::ios_base::out) {
      // The write pointer has no direct setter: setp puts it back to the start and pbump walks it
      // forward from there. For position 3 GiB the steps are 2147483647 and then 1073741825.
      setp(pbase(), epptr());
      // pbump takes an int: a buffer past 2 GiB is walked in steps.
      for (off_type left = p; left > 0;) {
        int step = static_cast<int>(std::min<off_type>(left, std::numeric_limits<int>::max()));
        pbump(step);
        left -= step;
      }
    }
    if (which & std::ios_base::in) setg(eback(), eback() + p, egptr());
    return pos;
  }
};

// Exists to fix the construction order: the stream buffer must be alive before std::iostream is
// given its address. A plain member of BufferStream would be built after the base classes.
struct BufferHolder {
  BufferHolder(char* buf, size_t len) : sb(buf, len) {}
  PreallocatedStreamBuf sb;
};

// Base classes are constructed in the order listed here, so BufferHolder has to stay in front of
// std::iostream. The memory belongs to the caller and must outlive the stream.
class BufferStream : private BufferHolder, public std::iostream {
 public:
  BufferStream(char* buf, size_t len) : BufferHolder(buf, len), std::iostream(&sb) {}
};

}  // namespace

// Largest size moved in one request. A valid bucket record decides by its own value, then the
// pool's setting, then the built-in default when there is no pool. It also caps the memory a
// single whole-object download may take.
uint64_t AwsIO::SingleTransferLimit() const {
  const S3BucketCfg& cfg = bucket_cfg();
  if (cfg.is_valid) return cfg.sfile_size;
  return pool_ ? pool_->settings().sfile_size : AwsS3ClientPool::Settings().sfile_size;
}

void AwsIO::Pause() const {
  // A hook in the pool settings replaces the real sleep when it is set.
  if (pool_ && pool_->settings().extra.pause) {
    pool_->settings().extra.pause(kRestartPause);
  } else {
    std::this_thread::sleep_for(kRestartPause);
  }
}

const char* AwsIO::StatusToStr(TransferStatus status) {
  switch (status) {
    case TransferStatus::kExactObjectAlreadyExists: return "exact-object-already-exists";
    case TransferStatus::kNotStarted: return "not-started";
    case TransferStatus::kInProgress: return "in-progress";
    case TransferStatus::kCanceled: return "canceled";
    case TransferStatus::kFailed: return "failed";
    case TransferStatus::kCompleted: return "completed";
    case TransferStatus::kAborted: return "aborted";
  }
  // Reached only by a value outside the enumerators; log lines still get a printable word.
  return "unknown";
}

namespace {

// The restart loop of a transfer: the first endpoint gets the transfer and one restart, every
// further active endpoint one restart, and the endpoint picked when none is active a last one;
// each restart one pause after the failure. Ends early on completion or a failure not worth
// repeating.
template <class StartFn, class RetryFn, class FirstWait, class RetryLine, class GiveUp>
std::shared_ptr<TransferHandle> TransferLoop(AwsS3Client& client, const std::string& key, StartFn start,
                                             RetryFn retry, FirstWait first_wait, RetryLine retry_line,
                                             GiveUp give_up, const std::function<void()>& pause) {
  ClientManager* m = nullptr;
  bool active = client.FetchNextActive(&m);
  std::shared_ptr<TransferHandle> h = start(*m->transfer_manager);
  h->WaitUntilFinished();
  first_wait(*h);
  // 2 means this endpoint still has its restart to give, 1 that it has been used. Trace with
  // endpoints A and B where everything fails: start on A, restart on A, A down; restart on B, B
  // down; restart on the fallback, give up. That is one start and three restarts.
  int round = 2;
  // Failed is the one status worth a restart: completed, cancelled and aborted transfers leave the
  // loop at once.
  while (h->GetStatus() == TransferStatus::kFailed) {
    s3http::S3ErrorInfo err = h->GetLastError();
    if (!AwsIO::ShouldRetry(err)) {
      give_up(err);
      break;
    }
    if (round == 2) {
      retry_line(err);
      pause();
      // The previous handle goes into the restart and is replaced by the new one, so the next
      // round and the caller judge the latest attempt.
      h = retry(*m->transfer_manager, h);
      h->WaitUntilFinished();
      round = 1;
      continue;
    }
    // The fallback endpoint has now had its restart too, and there is nowhere left to go.
    if (!active) {
      give_up(err);
      break;
    }
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Retry index={} err={} key={}", m->index, err.message, key);
    client.SetDown(m);
    active = client.FetchNextActive(&m);
    // The newly picked endpoint has not been tried, so it gets a restart, and the pause before it,
    // through the branch above.
    round = 2;
  }
  return h;
}

}  // namespace

// Sends size bytes of the file as one request. PutObject has already checked that the file is at
// least that long; a longer file is sent only up to size.
Status AwsIO::SinglePutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                                  const std::string& bucket, const std::string& key,
                                  std::map<std::string, std::string> meta, std::string& etag, int64_t size) {
  const std::string& host = bucket_cfg().host;
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Begin to upload single file file={} hostname={} bucket_name={}", key, host,
           bucket);
  // Cleared up front, so a failed upload leaves an empty etag and not that of an earlier object.
  etag.clear();
  // An empty object without a local file is sent from an empty body.
  const bool no_file = size == 0 && local_path.empty();
  Fd fd(no_file ? -1 : open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if ((!no_file && fd.get() < 0) || size < 0) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to open local file={} err={}", local_path, std::strerror(errno));
    return kStatusIoError;
  }
  uint64_t len = static_cast<uint64_t>(size);
  uint64_t off = 0;
  s3http::BodyIO io;
  io.read_size = len;
  // Reads at an explicit offset, so starting over takes no more than setting off to 0. End of file
  // and a read error both come back as 0 bytes.
  io.read = [&](char* dst, size_t cap) -> size_t {
    ssize_t n = pread(fd.get(), dst, cap, static_cast<off_t>(off));
    if (n <= 0) return 0;
    off += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  };
  io.rewind = [&] { off = 0; };
  s3http::Fields headers = MetaHeaders(meta);
  std::string tag;
  s3http::S3Outcome out = SendWithRetry(*client, key, [&](s3http::S3Client& c) {
    off = 0;  // every attempt sends the file from its start
    // With size 0 no body reader is passed, so the missing descriptor of an object without a local
    // file is not read.
    return c.PutObject(bucket, key, headers, len ? &io : nullptr, {}, &tag);
  });
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to upload file. s3_hostname={}, file={}, err_msg={}", host, key,
             out.error.kind);
    return NotFoundKind(out.error.kind) ? kStatusS3NotFound : kStatusS3Request;
  }
  etag = tag;
  StringTk::Strip(etag);
  return kStatusOk;
}

// Uploads through the transfer manager and writes etag on success alone. It blocks until the
// transfer, with all its restarts, has ended.
Status AwsIO::MultiPutObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                                 const std::string& bucket, const std::string& key,
                                 std::map<std::string, std::string> meta, std::string& etag) {
  const std::string& host = bucket_cfg().host;
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Begin to upload multipart file file={} hostname={} bucket_name={}", key, host,
           bucket);
  auto context = std::make_shared<const AwsAsyncContext>(first_id(), second_id());
  std::shared_ptr<TransferHandle> h = TransferLoop(
      *client, key,
      [&](TransferManager& tm) { return tm.UploadFile(local_path, bucket, key, kContentType, meta, context); },
      [&](TransferManager& tm, const std::shared_ptr<TransferHandle>& old) { return tm.RetryUpload(local_path, old); },
      [&](TransferHandle& first) {
        ORVU_LOG(LogTopic::kS3, kLogDbg,
                 "Upload multipart file finished partly. file={}, hostname={}, bucket_name={}, status={}", key, host,
                 bucket, StatusToStr(first.GetStatus()));
      },
      [&](const s3http::S3ErrorInfo& err) {
        ORVU_LOG(LogTopic::kS3, kLogWarn,
                 "Failed to upload file. Will retry. s3_hostname={}, file={}, err_msg={}, retry_chance={}", host, key,
                 err.message, 1);
      },
      [&](const s3http::S3ErrorInfo& err) {
        ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to upload file. Will not retry. s3_hostname={}, file={}, err_msg={}",
                 host, key, err.message);
      },
      [this] { Pause(); });
  TransferStatus st = h->GetStatus();
  if (st == TransferStatus::kCompleted) {
    uint64_t moved = h->GetBytesTransferred();
    uint64_t total = h->GetBytesTotalSize();
    // Completed is not taken at its word: the byte counts must agree, or the object is reported as
    // failed.
    if (moved != total) {
      ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to upload file. s3_hostname={}, file={}, total_size={}, transfer_size={}",
               host, key, total, moved);
      return kStatusS3Request;
    }
    etag = MetaValue(h->GetMetadata(), "ETag");
    StringTk::Strip(etag);
    ORVU_LOG(LogTopic::kS3, kLogDbg, "Upload file successfully. file={}, s3_hostname={}, s3_etag={}", key, host, etag);
    return kStatusOk;
  }
  ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to upload file. file={}, s3_hostname={}, status={}", key, host,
           StatusToStr(st));
  // Given up, the upload stays open at the store with the parts it took (kept, and billed, until
  // the bucket's own rules end it): only this handle knows its id. A cancelled or aborted one is
  // its caller's to resume or has been aborted.
  const std::string upload_id = h->GetMultipartUploadId();
  // The result is dropped because the upload has failed either way and the status below already
  // says so. The abort takes a pool reference of its own while PutObject still holds one.
  if (st == TransferStatus::kFailed && !upload_id.empty()) (void)AbortMultipartUpload(key, upload_id);
  return st == TransferStatus::kCanceled || st == TransferStatus::kAborted ? kStatusIncomplete : kStatusS3Request;
}

// Checks the local file, then picks the single or the multipart way by size. A size equal to the
// limit still goes as one request: with a limit of 100, 100 bytes are single and 101 multipart.
Status AwsIO::PutObject(Context& ctx) {
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  if (!pc.get()) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to upload file. s3_hostname={}, file={}, err_msg={}", cfg.host, ctx.key,
             s3http::kind::kUnknown);
    ctx.etag.clear();
    return kStatusS3Request;
  }
  // A file that cannot be read whole is never sent: the object would hold bytes the file lacks.
  // An empty object may come without a file.
  if (ctx.size != 0 || !ctx.local_path.empty()) {
    // This descriptor serves the check alone and closes at the end of the block; the upload opens
    // the file again by its path.
    Fd fd(open(ctx.local_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < ctx.size) {
      ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to read local file={} size={} err={}", ctx.local_path, ctx.size,
               fd.get() < 0 ? std::strerror(errno) : "short file");
      return kStatusIoError;
    }
  }
  if (ctx.size <= SingleTransferLimit()) {
    return SinglePutObjectSync(pc.shared(), ctx.local_path, cfg.bucket_name, ctx.key, {}, ctx.etag,
                               static_cast<int64_t>(ctx.size));
  }
  // Works on a copy so that a failed multipart upload leaves the context's etag as it was. The
  // single upload above differs: it clears the context's etag before it sends.
  std::string etag = ctx.etag;
  Status st = MultiPutObjectSync(pc.shared(), ctx.local_path, cfg.bucket_name, ctx.key, {}, etag);
  if (st.ok()) ctx.etag = etag;
  return st;
}

// Collects the range in memory and writes it to the file in one go once the request has succeeded,
// so a failed request leaves the bytes of an existing file alone.
Status AwsIO::SingleGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                                  const std::string& bucket, const std::string& key,
                                  std::map<std::string, std::string>& meta, uint64_t file_offset, uint64_t length,
                                  uint64_t object_offset, const std::string& expect_etag,
                                  const std::string& expect_meta) {
  const std::string& host = bucket_cfg().host;
  // Opened without truncation, because the range is written into a file whose other bytes must
  // survive. It is created if the first open fails. This comes before the request, so the file
  // exists even when the store then has nothing for the range.
  int raw = open(local_path.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) raw = open(local_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Fd fd(raw);
  if (fd.get() < 0) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to create+open chunk={}", local_path);
    return kStatusIoError;
  }
  std::string range = RangeText(object_offset, length);
  std::string body;
  // Most bytes the body may hold. For a whole object it is the single-transfer limit, at least 1;
  // ChooseGet came here on a size hint within that limit, so a larger body means the hint did not
  // fit the object.
  size_t cap = length ? static_cast<size_t>(length) : static_cast<size_t>(std::max<uint64_t>(SingleTransferLimit(), 1));
  s3http::BodyIO io;
  io.sink = [&](const char* data, size_t len) {
    // Written as a subtraction because body.size() never exceeds cap here, so it cannot wrap,
    // whereas adding the sizes could.
    if (len > cap - body.size()) return false;
    // The body grows to the single-transfer limit of the bucket record: memory that cannot be
    // had fails the read instead of throwing through the HTTP library.
    try {
      body.append(data, len);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  s3http::ObjectHead head;
  s3http::S3Outcome out = SendWithRetry(*client, key, [&](s3http::S3Client& c) {
    // A broken attempt may have left part of a body; without the reset the next attempt would be
    // appended to it.
    body.clear();
    return c.GetObject(bucket, key, range, &io, &head);
  });
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to get obj={}, s3_hostname={}, err={} range={}", key, host,
             out.error.message, range);
    // A range that starts behind the object's end counts as nothing to read: the result is ok, the
    // file gets no bytes and meta is left alone. The multipart download reports kStatusBadRange
    // for the same answer.
    if (out.error.name == "InvalidRange") return kStatusOk;
    return Status::FromAwsS3Error(ToS3Error(out.error));
  }
  if (!WriteAll(fd.get(), body.data(), body.size(), file_offset)) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to write chunk={} err={}", local_path, std::strerror(errno));
    return kStatusIoError;
  }
  fd.Close();
  meta = head.meta;
  std::string now = head.etag;
  StringTk::Strip(now);
  std::string now_meta = MetaValue(meta, kOldEtagEidKey);
  // Checked after the write, so on kStatusRemoteChanged the file already holds bytes of the other
  // version and must not be used as the expected content.
  if (RemoteChanged(expect_etag, now, now_meta, expect_meta)) {
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Failed to get object={} because of remote changed expect_etag={} now_etag={} now_orvu_meta={}", key,
             expect_etag, now, now_meta);
    return kStatusRemoteChanged;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Succeeded to get obj={}, range={}, s3_hostname={}", key, range, host);
  return kStatusOk;
}

Status AwsIO::SingleGetObjectSyncToBuffer(std::shared_ptr<AwsS3Client> client, const std::string& bucket,
                                          const std::string& key, std::map<std::string, std::string>& meta,
                                          uint64_t file_offset, uint64_t length, uint64_t object_offset,
                                          const std::string& expect_etag, const std::string& expect_meta,
                                          char** buf) {
  (void)file_offset;
  const std::string& host = bucket_cfg().host;
  // Allocates with malloc only when the caller brought no buffer, so it must be given back with
  // free. The pointer is stored at once and stays with the caller after an error too. A buffer
  // passed in must hold at least length bytes.
  if (!*buf && length != 0) *buf = static_cast<char*>(std::malloc(length));
  if (!*buf && length != 0) return kStatusNoSpace;
  std::string range = RangeText(object_offset, length);
  uint64_t got = 0;
  s3http::BodyIO io;
  io.sink = [&](const char* data, size_t len) {
    if (len > length - got) return false;  // never past the caller's buffer
    std::memcpy(*buf + got, data, len);
    got += len;
    return true;
  };
  s3http::ObjectHead head;
  s3http::S3Outcome out = SendWithRetry(*client, key, [&](s3http::S3Client& c) {
    // Starts the buffer over for each attempt; otherwise the count of a broken one would shift the
    // new bytes and use up the room.
    got = 0;
    return c.GetObject(bucket, key, range, &io, &head);
  });
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to get obj={}, s3_hostname={}, err={} range={}", key, host,
             out.error.message, range);
    // Ok with an untouched buffer and unchanged meta, as in the file variant.
    if (out.error.name == "InvalidRange") return kStatusOk;
    return NotFoundKind(out.error.kind) ? kStatusS3NotFound : kStatusS3Request;
  }
  meta = head.meta;
  std::string now = head.etag;
  StringTk::Strip(now);
  std::string now_meta = MetaValue(meta, kOldEtagEidKey);
  if (RemoteChanged(expect_etag, now, now_meta, expect_meta)) {
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Failed to get object={} because of remote changed expect_etag={} now_etag={} now_orvu_meta={}", key,
             expect_etag, now, now_meta);
    return kStatusRemoteChanged;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Succeeded to get obj={}, range={}, s3_hostname={}", key, range, host);
  return kStatusOk;
}

namespace {

// The run and final evaluation shared by both multipart downloads; to_buffer selects the buffer
// variant's mapping of other errors.
template <class GiveUp>
Status MultiGet(AwsS3Client& client, const std::string& host, const std::string& bucket,
                const std::string& key, std::map<std::string, std::string>& meta, uint64_t file_offset,
                uint64_t length, uint64_t object_offset, const std::string& expect_etag,
                const std::string& expect_meta, StreamFactory factory, GiveUp give_up, bool to_buffer,
                const std::function<void()>& pause) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Start to multiget s3_hostname={} obj={} bucket={} want={}-{}", host, key, bucket,
           file_offset, length);
  std::shared_ptr<TransferHandle> h = TransferLoop(
      client, key,
      [&](TransferManager& tm) {
        return tm.DownloadFile(bucket, key, object_offset, length, factory, DownloadConfiguration{}, "", nullptr);
      },
      [&](TransferManager& tm, const std::shared_ptr<TransferHandle>& old) { return tm.RetryDownload(old); },
      [](TransferHandle&) {},
      [&](const s3http::S3ErrorInfo& err) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to download file. Will retry. file={}, err_msg={}, retry_chance={}",
                 key, err.message, 1);
      },
      give_up, pause);
  TransferStatus st = h->GetStatus();
  uint64_t moved = h->GetBytesTransferred();
  uint64_t total = h->GetBytesTotalSize();
  // Meta is handed out and the version check made only when the transfer both completed and moved
  // every byte; a completed transfer with differing counts falls through to an error.
  if (st == TransferStatus::kCompleted && moved == total) {
    meta = h->GetMetadata();
    std::string now = MetaValue(meta, "ETag");
    StringTk::Strip(now);
    std::string now_meta = MetaValue(meta, kOldEtagEidKey);
    if (RemoteChanged(expect_etag, now, now_meta, expect_meta)) {
      ORVU_LOG(LogTopic::kS3, kLogErr,
               "Failed to get object={} because of remote changed expect_etag={} now_etag={} now_orvu_meta={}", key,
               expect_etag, now, now_meta);
      return kStatusRemoteChanged;
    }
    ORVU_LOG(LogTopic::kS3, kLogDbg,
             "Succeeded to multiget s3_hostname={} obj={} bucket={} want={}-{} total={} rx={}", host, key, bucket,
             file_offset, length, total, moved);
    return kStatusOk;
  }
  if (st == TransferStatus::kCompleted) {
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Failed to download file. s3_hostname={}, file={}, total_size={}, transfer_size={}", host, key, total,
             moved);
    return kStatusS3Request;
  }
  // Not a failure of the store: the transfer was stopped, and the separate status lets the caller
  // tell the two apart.
  if (st == TransferStatus::kAborted || st == TransferStatus::kCanceled) return kStatusIncomplete;
  s3http::S3ErrorInfo err = h->GetLastError();
  ORVU_LOG(LogTopic::kS3, kLogInfo, "Failed to download file={} from s3_hostname={}, err={} want={}-{}", key, host,
           err.message, file_offset, length);
  if (err.http_status == 412 || err.name == "PreconditionFailed") {
    // The object was rewritten between two parts: what landed mixes two versions.
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Failed to get object={} because of remote changed expect_etag={} now_etag={} now_orvu_meta={}", key,
             expect_etag, "", "");
    return kStatusRemoteChanged;
  }
  // Here the range error is passed on as a status of its own, unlike the single downloads, which
  // treat it as an empty read.
  if (err.name == "InvalidRange") return kStatusBadRange;
  if (to_buffer) return NotFoundKind(err.kind) ? kStatusS3NotFound : kStatusS3Request;
  return Status::FromAwsS3Error(AwsIO::ToS3Error(err));
}

}  // namespace

Status AwsIO::MultiGetObjectSync(std::shared_ptr<AwsS3Client> client, const std::string& local_path,
                                 const std::string& bucket, const std::string& key,
                                 std::map<std::string, std::string>& meta, uint64_t file_offset, uint64_t length,
                                 uint64_t object_offset, const std::string& expect_etag,
                                 const std::string& expect_meta) {
  // Path and offset are captured by value, so the factory does not depend on this call's arguments
  // and can be called repeatedly, opening a separate stream each time.
  StreamFactory factory = [local_path, file_offset]() -> std::shared_ptr<std::iostream> {
    // Opening for both reading and writing keeps existing content but fails when the file is
    // missing. The fallback below opens for output alone, which creates the file but would
    // truncate an existing one, so the order of the two matters.
    auto f = std::make_shared<std::fstream>(local_path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f->is_open()) {
      f->clear();
      f->open(local_path, std::ios::out | std::ios::binary);
      if (!f->is_open()) {
        ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to create+open chunk={}", local_path);
        return f;
      }
      ORVU_LOG(LogTopic::kS3, kLogDbg, "Created and opened chunk={}", local_path);
    }
    // Hands the stream over already standing at the place in the local file where the range
    // begins.
    f->seekp(static_cast<std::streamoff>(file_offset));
    return f;
  };
  return MultiGet(
      *client, bucket_cfg().host, bucket, key, meta, file_offset, length, object_offset, expect_etag,
      expect_meta, factory,
      [&](const s3http::S3ErrorInfo& err) {
        ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to download file. Will not retry. file={}, err_msg={}", key,
                 err.message);
      },
      false, [this] { Pause(); });
}

Status AwsIO::MultiGetObjectToBufferSync(std::shared_ptr<AwsS3Client> client, const std::string& bucket,
                                         const std::string& key, std::map<std::string, std::string>& meta,
                                         uint64_t file_offset, uint64_t length, uint64_t object_offset,
                                         const std::string& expect_etag, const std::string& expect_meta,
                                         char** buf) {
  if (!*buf && length != 0) *buf = static_cast<char*>(std::malloc(length));
  if (!*buf && length != 0) return kStatusNoSpace;
  // The factory captures the pointer itself, not the caller's char**. The streams it makes share
  // this memory but keep separate positions, so parts can be written side by side.
  char* target = *buf;
  StreamFactory factory = [target, length]() -> std::shared_ptr<std::iostream> {
    return std::make_shared<BufferStream>(target, static_cast<size_t>(length));
  };
  return MultiGet(
      *client, bucket_cfg().host, bucket, key, meta, file_offset, length, object_offset, expect_etag,
      expect_meta, factory,
      [&](const s3http::S3ErrorInfo& err) {
        ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to download file={} err={}", key, err.message);
      },
      true, [this] { Pause(); });
}

namespace {

// The chosen way, and the description of the request that GetObject reuses in its error lines.
struct GetChoice {
  bool single;
  std::string info;
};

// Offset 0 with length 0 asks for the whole object. Its size is then known only from the hint, and
// a hint below 1 counts as unknown and goes multipart. With a limit of 100, hint 100 is single
// while hints 0 and 101 are multipart. A range is judged by its length alone, whatever the hint
// says.
GetChoice ChooseGet(const Context& ctx, uint32_t bucket_id, uint64_t limit) {
  bool whole = ctx.file_offset == 0 && ctx.length == 0;
  if (!(whole || ctx.length != 0)) LogUnexpected("");
  GetChoice c;
  if (whole) {
    c.single = ctx.size_hint >= 1 && static_cast<uint64_t>(ctx.size_hint) <= limit;
  } else {
    c.single = ctx.length <= limit;
  }
  c.info = fmt::format("(localf={} s3key={} bid={} sizehint={} off={} len={} single={}", ctx.local_path, ctx.key,
                       bucket_id, ctx.size_hint, ctx.file_offset, ctx.length, c.single);
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Start to get info={}", c.info);
  return c;
}

}  // namespace

// Downloads into the local file and returns ok only after the data has been synced to disk.
Status AwsIO::GetObject(Context& ctx) {
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  GetChoice c = ChooseGet(ctx, cfg.bucket_id, SingleTransferLimit());
  // The marker is the plain concatenation of etag and eid, and must be built the same way as the
  // string given to CreateMultipartUploadID.
  std::string expect_meta = ctx.etag + ctx.eid;
  std::map<std::string, std::string> meta;
  // The answer when there is no client, as neither download runs then.
  Status st = kStatusS3Request;
  if (pc.get()) {
    st = c.single ? SingleGetObjectSync(pc.shared(), ctx.local_path, cfg.bucket_name, ctx.key, meta, ctx.file_offset,
                                        ctx.length, ctx.object_offset, ctx.etag, expect_meta)
                  : MultiGetObjectSync(pc.shared(), ctx.local_path, cfg.bucket_name, ctx.key, meta, ctx.file_offset,
                                       ctx.length, ctx.object_offset, ctx.etag, expect_meta);
  }
  if (!st.ok()) {
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Aws s3 get err. err={}, file_path={}, s3_hostname={}, s3_bucket_name={}, key={}, size_hint={}, "
             "use_single={}",
             st.code, ctx.local_path, cfg.host, cfg.bucket_name, ctx.key, ctx.size_hint, c.single);
    return st;
  }
  // Using the pool without a null test holds here: an ok status needs a client, and a client needs
  // a pool.
  const auto& reopen = pool_->settings().extra.reopen;
  int raw = reopen ? reopen(ctx.local_path.c_str(), O_RDWR | O_CLOEXEC) : open(ctx.local_path.c_str(), O_RDWR | O_CLOEXEC);
  // Saved at once, since the log call may change errno before it is evaluated below.
  int err = errno;
  Fd fd(raw);
  if (fd.get() < 0) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to open info={} err={}", c.info, std::strerror(err));
    // A device error or a read-only file system is reported as an I/O error; other causes, such as
    // running out of descriptors, as a failed reopen of a file whose download had worked.
    return err == EIO || err == EROFS ? kStatusIoError : kStatusReopenFailed;
  }
  // The download closed its own descriptors; fsync acts on the file, so a fresh descriptor flushes
  // what was written through them.
  if (fsync(fd.get()) != 0) {
    ORVU_LOG(LogTopic::kS3, kLogErr, "Failed to fsync info={} err={}", c.info, std::strerror(errno));
    return kStatusIoError;
  }
  return kStatusOk;
}

// Same choice and checks as GetObject, but the bytes go to memory, so there is nothing to reopen
// or sync. The local path appears in log lines only. A buffer allocated on the way belongs to the
// caller, also when the status is an error.
Status AwsIO::GetObjectToBuffer(Context& ctx, char** buf) {
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  GetChoice c = ChooseGet(ctx, cfg.bucket_id, SingleTransferLimit());
  std::string expect_meta = ctx.etag + ctx.eid;
  std::map<std::string, std::string> meta;
  Status st = kStatusS3Request;
  if (pc.get()) {
    st = c.single ? SingleGetObjectSyncToBuffer(pc.shared(), cfg.bucket_name, ctx.key, meta, ctx.file_offset,
                                                ctx.length, ctx.object_offset, ctx.etag, expect_meta, buf)
                  : MultiGetObjectToBufferSync(pc.shared(), cfg.bucket_name, ctx.key, meta, ctx.file_offset,
                                               ctx.length, ctx.object_offset, ctx.etag, expect_meta, buf);
  }
  if (!st.ok()) {
    ORVU_LOG(LogTopic::kS3, kLogErr,
             "Aws s3 get err. err={}, file_path={}, s3_hostname={}, s3_bucket_name={}, key={}, size_hint={}, "
             "use_single={}",
             st.code, ctx.local_path, cfg.host, cfg.bucket_name, ctx.key, ctx.size_hint, c.single);
  }
  return st;
}

// Returns an empty string on failure, which the caller has to test for. The meta text is stored
// with the object and must be passed unchanged to CompleteMultipartUpload, which uses it to
// recognise the object.
std::string AwsIO::CreateMultipartUploadID(const S3BucketCfg& cfg, const std::string& key, const std::string& meta) {
  PooledClient pc(pool_, cfg);
  if (!pc.get()) return "";
  s3http::Fields headers = {{"content-type", kContentType}, {s3http::MetaHeader(kOldEtagEidKey), meta}};
  std::string id;
  s3http::S3Outcome out = SendWithRetry(*pc.get(), key, [&](s3http::S3Client& c) {
    return c.CreateMultipartUpload(cfg.bucket_name, key, headers, &id);
  });
  return out.ok ? id : "";
}

// Uploads one writer's share of a joint upload, cutting the file range into parts. Writers avoid
// each other's part numbers through base and step: with step 3, base 0 sends parts 1, 4, 7 and
// base 1 sends 2, 5, 8. The bucket comes from the context, not from the bound configuration.
Status AwsIO::PutJointObject(JointPutContext& ctx) {
  PooledClient pc(pool_, ctx.bucket_cfg);
  const S3BucketCfg& cfg = ctx.bucket_cfg;
  Fd fd(open(ctx.local_path.c_str(), O_RDONLY | O_CLOEXEC));
  // An empty range is done before the file is looked at, so it succeeds even if the file is
  // missing.
  if (ctx.start_offset >= ctx.end_offset) return kStatusOk;
  // S3 counts parts from 1 while the base starts at 0.
  int64_t partno = int64_t{ctx.part_base} + 1;
  struct stat st {};
  // Parts are only ever sent with bytes read from the file: a missing or short file sends nothing.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < ctx.end_offset) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_path,
             cfg.bucket_id, ctx.key, partno, fd.get() < 0 ? std::strerror(errno) : "short local file");
    return kStatusIoError;
  }
  // A part size of 0 would keep the loop below from ever advancing.
  if (ctx.part_size == 0 || !pc.get()) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_path,
             cfg.bucket_id, ctx.key, partno, ctx.part_size == 0 ? "part size 0" : "no S3 client");
    return kStatusS3Request;
  }
  for (uint64_t off = ctx.start_offset; off < ctx.end_offset;) {
    // The last part takes the remainder: range 0 to 25 with part size 10 gives parts of 10, 10 and
    // 5 bytes.
    size_t len = static_cast<size_t>(std::min<uint64_t>(ctx.part_size, ctx.end_offset - off));
    std::unique_ptr<char[]> buf(new (std::nothrow) char[len]);
    if (!buf || !ReadAll(fd.get(), buf.get(), len, off)) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_path,
               cfg.bucket_id, ctx.key, partno, buf ? std::strerror(errno) : "no memory");
      return kStatusIoError;
    }
    // Computed once from the bytes in memory, so repeated attempts send the same data and the
    // store can compare it with the digest.
    std::string md5 = Md5Base64(buf.get(), len);
    std::string etag;
    s3http::S3Outcome out = SendWithRetry(*pc.get(), ctx.key, [&](s3http::S3Client& c) {
      return c.UploadPart(cfg.bucket_name, ctx.key, ctx.upload_id, static_cast<int32_t>(partno),
                          std::string_view(buf.get(), len), md5, &etag);
    });
    if (!out.ok) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_path,
               cfg.bucket_id, ctx.key, partno, out.error.message);
      return kStatusS3Request;
    }
    // Recorded only after the store took the part. If a later part fails, the earlier ones stay in
    // the list, as they are at the store.
    ctx.completed_parts.push_back({static_cast<int32_t>(partno), etag});
    partno += ctx.part_step;
    off += len;
  }
  return kStatusOk;
}

// Sends exactly one part, number part_base + 1, made of part_size bytes of the buffer. The offsets
// and the step of the context are not used, and the buffer stays the caller's.
Status AwsIO::PutJointObjectFromBuffer(JointPutContext& ctx, char* buf) {
  PooledClient pc(pool_, ctx.bucket_cfg);
  const S3BucketCfg& cfg = ctx.bucket_cfg;
  int64_t partno = int64_t{ctx.part_base} + 1;
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Start to put key={} id={} partno={} len={}", ctx.key, ctx.upload_id,
           ctx.part_base, ctx.part_size);
  if (!pc.get() || (!buf && ctx.part_size != 0)) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_path,
             cfg.bucket_id, ctx.key, partno, !buf ? "no buffer" : "no S3 client");
    return kStatusS3Request;
  }
  // An empty part may come without a buffer; the view then still gets a valid pointer.
  std::string_view body(buf ? buf : "", ctx.part_size);
  std::string md5 = Md5Base64(body.data(), body.size());
  std::string etag;
  s3http::S3Outcome out = SendWithRetry(*pc.get(), ctx.key, [&](s3http::S3Client& c) {
    return c.UploadPart(cfg.bucket_name, ctx.key, ctx.upload_id, static_cast<int32_t>(partno), body, md5, &etag);
  });
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to put local={} s3={}:{} partno={} err={}", ctx.local_path,
             cfg.bucket_id, ctx.key, partno, out.error.message);
    return kStatusS3Request;
  }
  ctx.completed_parts.push_back({static_cast<int32_t>(partno), etag});
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Finished to put key={} id={} partno={} len={} err={}", ctx.key, ctx.upload_id,
           ctx.part_base, ctx.part_size, "");
  return kStatusOk;
}

Status AwsIO::CompleteMultipartUpload(const S3BucketCfg& cfg, const std::string& key, const std::string& upload_id,
                                      std::list<JointPutCompletedPart>& parts, std::string& etag, std::string meta) {
  // S3 wants the parts in ascending order, while lists gathered from several writers interleave:
  // 1, 4, 2, 5 has to become 1, 2, 4, 5. The caller's list itself is reordered.
  if (parts.size() >= 2) parts.sort(JointPutCompletedPart::Compare);
  std::vector<s3http::CompletedPartRef> refs;
  refs.reserve(parts.size());
  for (const auto& p : parts) refs.push_back({p.part_number, p.etag});
  PooledClient pc(pool_, cfg);
  std::string tag;
  s3http::S3Outcome out;
  if (pc.get()) {
    AwsS3Client& client = *pc.get();
    out = RetryLoop(
        client,
        [&](s3http::S3Client& c) { return c.CompleteMultipartUpload(cfg.bucket_name, key, upload_id, refs, &tag); },
        [&](ClientManager* m, const s3http::S3ErrorInfo& err) {
          // An upload the store no longer knows is not the endpoint's fault.
          if (err.kind == static_cast<int>(S3ErrorType::kNoSuchUpload)) return;
          ORVU_LOG(LogTopic::kS3, kLogInfo, "Retry index={} err={} key={}", m->index, err.message, key);
          client.SetDown(m);
        });
  } else {
    out = NoClient();
  }
  if (!out.ok && out.error.kind == static_cast<int>(S3ErrorType::kNoSuchUpload)) {
    // A completion whose reply was lost finds its upload gone: the object tells whether it was ours.
    Context head;
    head.key = key;
    Status hs = HeadObject(head, false);
    // The marker stored at creation identifies the upload: if the object carries the same text,
    // the completion had taken effect and its etag is taken from the head. A different marker, or
    // a failed head, leaves the result a failure.
    if (hs.ok() && head.old_etag_eid == meta) {
      etag = head.etag;
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Completed upload key={} new_etag={}", key, etag);
      return kStatusOk;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogWarn,
             "Failed to complete multipart upload upload_id={} key={} err={} old_s3_etag={} old_orvu_meta={}",
             upload_id, key, out.error.message, head.old_etag_eid, meta);
    return kStatusS3Request;
  }
  if (out.ok) {
    etag = tag;
    StringTk::Strip(etag);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Completed upload key={} new_etag={}", key, etag);
    return kStatusOk;
  }
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to complete multipart upload upload_id={} key={} err={}", upload_id,
           key, out.error.message);
  return kStatusS3Request;
}

// Asks the store to drop an unfinished upload in the bound bucket. MultiPutObjectSync uses it for
// uploads it has given up; a failure is logged and returned as a request error.
Status AwsIO::AbortMultipartUpload(const std::string& key, const std::string& upload_id) {
  const S3BucketCfg& cfg = bucket_cfg();
  PooledClient pc(pool_, cfg);
  s3http::S3Outcome out;
  if (pc.get()) {
    AwsS3Client& client = *pc.get();
    out = RetryLoop(
        client, [&](s3http::S3Client& c) { return c.AbortMultipartUpload(cfg.bucket_name, key, upload_id); },
        [&](ClientManager* m, const s3http::S3ErrorInfo& err) {
          ORVU_LOG(LogTopic::kS3, kLogInfo, "Retry index={} key={} err={}", m->index, key, err.message);
          client.SetDown(m);
        });
  } else {
    out = NoClient();
  }
  Status result = kStatusOk;
  std::string err = out.ok ? "" : out.error.message;
  if (!out.ok) {
    ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to id={} abortkey={} err={}", upload_id, key, err);
    result = kStatusS3Request;
  }
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Abort upload key={} id={} err={}", key, upload_id, err);
  return result;
}

// The type makes no difference: the result is an AwsIO. It keeps the raw pool pointer, so the pool
// has to live longer than the returned object.
std::shared_ptr<S3IO> CreateS3IO(S3LibraryType type, AwsS3ClientPool* pool) {
  (void)type;
  if (!pool) LogUnexpected("");
  return std::make_shared<AwsIO>(pool);
}

}  // namespace tiering
