// HTTP/1.1 requests to one endpoint over libcurl, with a bounded set of reusable connections.
// Perform blocks while max_connections requests are in flight. TLS peers are always verified,
// against the system store or the given CA file. Thread-safe; libcurl stays out of this header.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mds/tiering/s3io/http/SigV4.h"

namespace s3http {

struct HttpOptions {
  uint32_t max_connections = 256;  // 0 counts as 1
  uint32_t connect_timeout_ms = 5000;
  uint32_t request_timeout_ms = 300000;
  std::string ca_file;                    // empty: the system CA store
  size_t max_body = size_t{64} << 20;     // a longer reply body is refused
};

enum class Transport : uint8_t {
  kOk = 0,          // an HTTP reply arrived whole
  kConnectFailed,   // refused, unreachable, name not resolved
  kReset,           // connection closed or reset mid-exchange, nothing usable received
  kTimeout,         // connect or whole-request time-out
  kShortBody,       // the body ended before its Content-Length
  kTooLarge,        // the body exceeded max_body
  kTls,             // certificate or handshake failure
  kOther,
  kLocalIo,         // the caller's body source or sink failed
};

struct HttpResponse {
  Transport transport = Transport::kOk;
  std::string transport_msg;  // libcurl's error text when transport != kOk
  long status = 0;
  Fields headers;             // names lower-cased, values trimmed, in arrival order
  std::string body;

  // The first header of that (lower-case) name, or nullptr.
  const std::string* Header(std::string_view lname) const;
};

// Streaming of one exchange instead of whole bodies in memory. read supplies the request body
// (read_size bytes, as PUT); sink takes the body of a 2xx reply (other replies still land in
// HttpResponse::body for the error document); max_body, when not 0, replaces the option for this
// exchange. A read or sink that fails ends the exchange as kOther.
struct BodyIO {
  std::function<size_t(char* dst, size_t cap)> read;  // 0 before read_size bytes: the source failed
  uint64_t read_size = 0;
  // Sets read back to the body's first byte. A body sent over plain HTTP is read once to sign its
  // digest before it is sent; a source without rewind cannot go over plain HTTP.
  std::function<void()> rewind;
  std::function<bool(const char* data, size_t len)> sink;
  size_t max_body = 0;
};

class HttpConnections {
 public:
  explicit HttpConnections(HttpOptions options);
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // headers are sent as given (a "host" header replaces the URL's); HEAD reads no body.
  // timeout_ms, when not 0, bounds this exchange (connect included) instead of the options.
  HttpResponse Perform(const std::string& method, const std::string& url, const Fields& headers,
                       std::string_view body = {}, const BodyIO* io = nullptr, uint32_t timeout_ms = 0);

  const HttpOptions& options() const { return options_; }

  // libcurl's process-wide start and stop; call once each, before and after every other use.
  static void GlobalInit();
  static void GlobalCleanup();

 private:
  void* Take();
  void Give(void* handle);

  const HttpOptions options_;
  std::mutex lock_;
  std::condition_variable free_;
  std::vector<void*> idle_;  // CURL handles; each keeps its connection open between requests
  uint32_t in_use_ = 0;
};

}  // namespace s3http
