// Signature Version 4 signing of S3 requests (header form, one chunk). Pure functions over
// plain values: the caller owns the request, the signer adds its date, payload-hash and session
// token headers and returns the Authorization value. No I/O, no state, thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace s3http {

// Hex SHA-256 of an empty payload: what bodiless requests sign.
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string access;
  std::string secret;
  std::string token;  // sent as x-amz-security-token when not empty
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as it will be sent. Path and query are raw (not yet percent-encoded): the signer
// encodes them exactly as the wire form must be, so the URL built by EncodedTarget matches what
// was signed.
struct SignRequest {
  std::string method;        // "GET", "HEAD", ...
  std::string path = "/";    // "/key with space" or "/bucket/key"
  Fields query;              // order irrelevant; an empty value signs as "name="
  Fields headers;            // must hold "host"; names in any case
  std::string payload_hash;  // hex SHA-256 of the body, kUnsignedPayload, or empty for kEmptyPayloadHash
};

class SigV4 {
 public:
  // Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ ("/" kept when keep_slash).
  static std::string UriEncode(std::string_view text, bool keep_slash);
  static std::string Sha256Hex(std::string_view data);
  // The same over size bytes taken from read (as BodyIO::read: 0 before the end is a failure);
  // false when the source fails.
  static bool Sha256HexOf(const std::function<size_t(char* dst, size_t cap)>& read, uint64_t size, std::string* hex);
  // "20130524T000000Z" of a UTC time.
  static std::string AmzDate(std::time_t when);

  // "/path?a=b&c=" as sent and signed.
  static std::string EncodedTarget(const SignRequest& req);
  static std::string CanonicalRequest(const SignRequest& req);
  static std::string StringToSign(const std::string& canonical, const std::string& amz_date, const std::string& region);

  // Adds x-amz-date, x-amz-content-sha256 and (with a token) x-amz-security-token to req's
  // headers unless present, and returns the Authorization header value. region "" means us-east-1.
  static std::string Sign(SignRequest& req, const Credentials& creds, const std::string& region, std::time_t now);
};

}  // namespace s3http
