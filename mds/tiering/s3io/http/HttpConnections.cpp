/*
 * Runs one blocking HTTP exchange per Perform call on a pooled libcurl easy handle and turns the
 * outcome into a Transport value plus the reply. Perform takes a handle, sets its options afresh,
 * and lets libcurl call OnRead, OnHeader and OnBody, which share one Exchange on Perform's stack.
 * A callback can stop libcurl only through its return value, so it first records the reason in a
 * flag there. Perform reads those flags before it falls back to mapping the libcurl code. The
 * pool's lock is never held during network traffic.
 */
#include "mds/tiering/s3io/http/HttpConnections.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <strings.h>

namespace s3http {

namespace {

struct Exchange {
  HttpResponse* resp;
  size_t max_body;
  const BodyIO* io = nullptr;
  CURL* handle = nullptr;
  bool too_large = false;
  bool io_failed = false;
  // The blank line that ends the reply's head arrived: without it a reply cut after its status
  // line (or mid-headers) ended as a success with an empty body.
  bool head_done = false;
  // A Content-Length that is not a decimal number of 64 bits: libcurl drops such a header and
  // reads the body to the close, so a cut body would pass as whole.
  bool bad_length = false;
  uint64_t sent = 0;
};

// Feeds the request body in pieces: with read_size 10 and room for 4 it returns 4, 4, 2, then 0,
// which libcurl takes as the end. A source that returns 0 early must abort instead, or its failure
// would look like that normal end.
size_t OnRead(char* dst, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t want = size * n;
  uint64_t left = ex->io->read_size - ex->sent;
  if (left == 0) return 0;
  if (want > left) want = static_cast<size_t>(left);
  size_t got = ex->io->read(dst, want);
  if (got == 0 || got > want) {
    ex->io_failed = true;
    return CURL_READFUNC_ABORT;
  }
  ex->sent += got;
  return got;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(b, e - b));
}

// An error reply's body is a short XML document; held up to the whole body bound, an endless one
// took that much memory per connection before it was refused.
constexpr size_t kMaxErrorBody = size_t{1} << 20;

// Any return other than len makes libcurl end the transfer with a write error, so both refusals
// return 0 and leave a flag that tells them apart. The status is already known here because the
// head precedes the body.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  if (ex->io && ex->io->sink && success) {
    if (!ex->io->sink(data, len)) {
      ex->io_failed = true;
      return 0;
    }
    return len;
  }
  // With max_body at 64 MiB an error reply is cut off at 1 MiB; with max_body at 4096 both kinds
  // stop at 4096.
  const size_t cap = success ? ex->max_body : std::min(ex->max_body, kMaxErrorBody);
  if (ex->resp->body.size() + len > cap) {
    ex->max_body = cap;  // named in the error
    ex->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  ex->resp->body.append(data, len);
  return len;
}

bool DecimalU64(const std::string& v) {
  if (v.empty() || v.size() > 20) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap: 18446744073709551615 passes, while a last digit
    // of 6 makes the bound one smaller than n and is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->resp->headers.clear();  // a new status line (after 100 Continue or a proxy) starts over
    // The blank line that closed an interim head must not count for the final reply, which has to
    // deliver its own.
    ex->head_done = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    ex->head_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Checked ahead of the header limit below, so a bad length is caught even after 1000 stored
  // headers. Headers past that limit are dropped and the exchange goes on.
  if (name == "content-length" && !DecimalU64(Trim(line.substr(colon + 1)))) {
    ex->bad_length = true;
    return 0;  // ends the exchange: the body's end cannot be known
  }
  if (ex->resp->headers.size() < 1000) ex->resp->headers.emplace_back(std::move(name), Trim(line.substr(colon + 1)));
  return len;
}

// Perform consults the Exchange flags first, since a stop requested by a callback would land in
// the default case here.
Transport TransportOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Transport::kOk;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Transport::kConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return Transport::kTimeout;
    case CURLE_PARTIAL_FILE:
      return Transport::kShortBody;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Transport::kReset;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return Transport::kTls;
    default:
      return Transport::kOther;
  }
}

}  // namespace

// Compares exactly, so an upper-case letter in lname never matches. The pointer refers into
// headers and is invalid once that vector changes.
const std::string* HttpResponse::Header(std::string_view lname) const {
  for (const auto& [k, v] : headers) {
    if (k == lname) return &v;
  }
  return nullptr;
}

HttpConnections::HttpConnections(HttpOptions options) : options_(std::move(options)) {}

// Frees only idle handles, so no Perform may still be running.
HttpConnections::~HttpConnections() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void HttpConnections::GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
void HttpConnections::GlobalCleanup() { curl_global_cleanup(); }

void* HttpConnections::Take() {
  std::unique_lock<std::mutex> guard(lock_);
  uint32_t cap = std::max<uint32_t>(options_.max_connections, 1);
  free_.wait(guard, [&] { return in_use_ < cap; });
  // The slot is reserved before the lock is dropped for curl_easy_init, so concurrent callers
  // cannot exceed the cap. If the init fails the slot is returned here, and the caller must not
  // call Give.
  in_use_++;
  if (!idle_.empty()) {
    // The handle returned last is reused first, as its connection is the least likely to have gone
    // stale.
    void* h = idle_.back();
    idle_.pop_back();
    return h;
  }
  guard.unlock();
  CURL* h = curl_easy_init();
  if (!h) {
    guard.lock();
    in_use_--;
    free_.notify_one();
  }
  return h;
}

void HttpConnections::Give(void* handle) {
  std::lock_guard<std::mutex> guard(lock_);
  in_use_--;
  if (handle) idle_.push_back(handle);
  free_.notify_one();
}

HttpResponse HttpConnections::Perform(const std::string& method, const std::string& url, const Fields& headers,
                                      std::string_view body, const BodyIO* io, uint32_t timeout_ms) {
  HttpResponse resp;
  CURL* h = static_cast<CURL*>(Take());
  if (!h) {
    resp.transport = Transport::kOther;
    resp.transport_msg = "curl_easy_init failed";
    return resp;
  }
  // Clears the previous request's options but keeps the handle's open connections, which is what
  // makes pooling worthwhile.
  curl_easy_reset(h);
  Exchange ex{&resp, io && io->max_body ? io->max_body : options_.max_body, io, h};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No 100-continue round trip, and no body encodings the signature did not cover.
  list = curl_slist_append(list, "Expect:");
  // A name with a colon and no value makes libcurl leave out the header it would add itself.
  list = curl_slist_append(list, "Accept:");
  bool typed = false;
  for (const auto& kv : headers) {
    if (kv.first.size() == 12 && strncasecmp(kv.first.c_str(), "content-type", 12) == 0) typed = true;
  }
  // libcurl would add a form type to bodies; S3 stores whatever type arrives.
  if (!typed) list = curl_slist_append(list, "Content-Type:");

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a plain 3xx reply; the caller's headers are not sent on to another
  // address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe with several threads in
  // Perform.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  const uint32_t total_ms = timeout_ms != 0 ? timeout_ms : options_.request_timeout_ms;
  // With the default options, timeout_ms 2000 limits both connect and total to 2000, 60000 gives
  // 5000 and 60000, and 0 gives 5000 and 300000.
  const uint32_t connect_ms = timeout_ms != 0 ? std::min(timeout_ms, options_.connect_timeout_ms) : options_.connect_timeout_ms;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_ms));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (method == "HEAD") {
    // Without this libcurl would wait for the body that a HEAD reply's Content-Length announces
    // but never sends.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Replaces only the method word; the options below decide how a body is sent.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (io && io->read) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(io->read_size));
    } else if (!body.empty() || method == "PUT" || method == "POST") {
      // libcurl does not copy these bytes, so body must stay valid until the perform returns. An
      // empty PUT or POST still takes this path and sends a zero length; a default string_view has
      // null data, hence the literal.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  CURLcode rc = curl_easy_perform(h);
  // Filled in even when the transfer failed, so a body cut short can leave 200 here: check
  // transport before status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc == CURLE_OK && !ex.head_done) {
    resp.transport = Transport::kShortBody;
    resp.transport_msg = "reply ended inside its head";
  } else if (rc != CURLE_OK && ex.bad_length) {
    resp.transport = Transport::kOther;
    resp.transport_msg = "reply has an unreadable Content-Length";
  } else if (rc != CURLE_OK) {
    resp.transport = ex.too_large ? Transport::kTooLarge : ex.io_failed ? Transport::kLocalIo : TransportOf(rc);
    resp.transport_msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (ex.too_large) resp.transport_msg = "reply body exceeds " + std::to_string(ex.max_body) + " bytes";
    if (ex.io_failed) resp.transport_msg = "local body stream failed";
  }
  // The list and errbuf end with this call while the handle lives on, so it must drop both
  // pointers first. Give comes last because another thread may take the handle at once.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  Give(h);
  return resp;
}

}  // namespace s3http
