/*
 * Builds the Authorization value of a signed S3 request from plain strings. Sign first completes
 * the request's headers, then CanonicalRequest flattens the request to one text, StringToSign
 * hashes that text under a date and region scope, and a chain of Hmac calls turns the secret into
 * the key that signs the result. EncodedTarget encodes path and query with the same helpers as
 * CanonicalRequest, so the URL and the signed text agree byte for byte. The one-shot hashes go
 * through Digest, which keeps one context per thread, while Sha256HexOf streams a body through a
 * context of its own.
 */
#include "mds/tiering/s3io/http/SigV4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <initializer_list>
#include <vector>

namespace s3http {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kDefaultRegion = "us-east-1";
constexpr const char* kService = "s3";

// Two lower-case digits per byte, high half first: 0x3f gives "3f". Signatures and payload hashes
// need lower case, unlike the upper-case escapes of UriEncode.
std::string Hex(const unsigned char* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; i++) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xF]);
  }
  return out;
}

constexpr size_t kDigestLen = 32;
constexpr size_t kBlockLen = 64;

// The digest is fetched once: a lookup per call would cost more than the hashing itself.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the parts as if they were joined, without copying them together. The context is reused by
// later calls on the same thread; the init call restarts it, so nothing carries over from the
// previous digest.
void Digest(std::initializer_list<std::string_view> parts, unsigned char out[kDigestLen]) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out, &len);
}

std::string_view View(const unsigned char* d, size_t n) { return {reinterpret_cast<const char*>(d), n}; }

// HMAC-SHA256 by its definition over the fetched digest.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char k0[kBlockLen] = {0};
  // A key longer than one block is replaced by its 32-byte digest; a shorter one is used as it is.
  // Either way the rest of k0 stays zero, as HMAC requires.
  if (key.size() > kBlockLen) {
    Digest({key}, k0);
  } else {
    std::copy(key.begin(), key.end(), k0);
  }
  unsigned char ipad[kBlockLen], opad[kBlockLen];
  for (size_t i = 0; i < kBlockLen; i++) {
    ipad[i] = k0[i] ^ 0x36;
    opad[i] = k0[i] ^ 0x5c;
  }
  unsigned char inner[kDigestLen], out[kDigestLen];
  Digest({View(ipad, kBlockLen), data}, inner);
  Digest({View(opad, kBlockLen), View(inner, kDigestLen)}, out);
  OPENSSL_cleanse(k0, sizeof(k0));
  OPENSSL_cleanse(ipad, sizeof(ipad));
  OPENSSL_cleanse(opad, sizeof(opad));
  return std::string(reinterpret_cast<char*>(out), kDigestLen);
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values sign trimmed, with inner runs of blanks folded to one.
std::string TrimFold(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next visible character. Leading
      // blanks are dropped because out is still empty, trailing ones because nothing follows: "  a
      // \t b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Only the header's name is lower-cased, so lname must be passed in lower case already.
bool HasHeader(const Fields& headers, std::string_view lname) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return Lower(h.first) == lname; });
}

std::string CanonicalQuery(const Fields& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(SigV4::UriEncode(k, false), SigV4::UriEncode(v, false));
  // Sorting must follow encoding, since escapes change the order: raw "{" sorts after "a", but its
  // encoded form "%7B" sorts before it. Comparing pairs orders by name first and by value among
  // equal names.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

// Sorted lower-case names with their folded values; names joined by ';'.
void CanonicalHeaders(const Fields& headers, std::string* canon, std::string* signed_names) {
  std::vector<std::pair<std::string, std::string>> h;
  h.reserve(headers.size());
  for (const auto& [k, v] : headers) h.emplace_back(Lower(k), TrimFold(v));
  // The stable sort keeps repeated names in the order they were given, which fixes the order of
  // their joined values.
  std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  canon->clear();
  signed_names->clear();
  for (size_t i = 0; i < h.size(); i++) {
    // Repeated names sign as one line with their values comma-joined.
    if (i > 0 && h[i].first == h[i - 1].first) {
      // Takes off the newline of the line before so that the value extends it: "a:1\n" followed by
      // a second a of 2 becomes "a:1,2\n". The name is not listed again in signed_names.
      canon->pop_back();
      *canon += "," + h[i].second + "\n";
      continue;
    }
    *canon += h[i].first + ":" + h[i].second + "\n";
    if (!signed_names->empty()) signed_names->push_back(';');
    *signed_names += h[i].first;
  }
}

std::string PayloadHash(const SignRequest& req) {
  return req.payload_hash.empty() ? std::string(kEmptyPayloadHash) : req.payload_hash;
}

}  // namespace

std::string SigV4::UriEncode(std::string_view text, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Iterating as unsigned char keeps isalnum defined and the digit index in 0 to 15. Each byte is
  // escaped by itself, a space as "%20". A "%" becomes "%25", so text that is already encoded
  // would be encoded twice.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

std::string SigV4::Sha256Hex(std::string_view data) {
  unsigned char md[kDigestLen];
  Digest({data}, md);
  return Hex(md, sizeof(md));
}

bool SigV4::Sha256HexOf(const std::function<size_t(char* dst, size_t cap)>& read, uint64_t size, std::string* hex) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256Md(), nullptr) != 1) return false;
  // The buffer is at most 64 KiB and at least one byte. A body of 100000 bytes is asked for as
  // 65536 and then 34464; short reads are accepted and just take more rounds.
  std::vector<char> buf(static_cast<size_t>(std::clamp<uint64_t>(size, 1, uint64_t{1} << 16)));
  while (size > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, buf.size()));
    size_t got = read(buf.data(), want);
    // Zero bytes before the end means the source failed, and more than asked for cannot be trusted
    // as a count. *hex is left untouched on failure.
    if (got == 0 || got > want) return false;
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
    size -= got;
  }
  unsigned char md[kDigestLen];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  *hex = Hex(md, sizeof(md));
  return true;
}

std::string SigV4::AmzDate(std::time_t when) {
  struct tm tm {};
  gmtime_r(&when, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string SigV4::EncodedTarget(const SignRequest& req) {
  std::string target = UriEncode(req.path.empty() ? "/" : req.path, true);
  std::string query = CanonicalQuery(req.query);
  if (!query.empty()) target += "?" + query;
  return target;
}

// Each header line already ends in a newline, so the extra one after canon_headers makes the empty
// line that separates the headers from the list of signed names.
std::string SigV4::CanonicalRequest(const SignRequest& req) {
  std::string canon_headers, signed_names;
  CanonicalHeaders(req.headers, &canon_headers, &signed_names);
  return req.method + "\n" + UriEncode(req.path.empty() ? "/" : req.path, true) + "\n" + CanonicalQuery(req.query) +
         "\n" + canon_headers + "\n" + signed_names + "\n" + PayloadHash(req);
}

std::string SigV4::StringToSign(const std::string& canonical, const std::string& amz_date, const std::string& region) {
  // The first eight characters of the timestamp are the day, giving a scope such as
  // "20130524/us-east-1/s3/aws4_request". Sign must derive its key from the same day and region.
  std::string scope = amz_date.substr(0, 8) + "/" + (region.empty() ? kDefaultRegion : region) + "/" + kService +
                      "/aws4_request";
  return std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
}

std::string SigV4::Sign(SignRequest& req, const Credentials& creds, const std::string& region, std::time_t now) {
  const std::string& reg = region.empty() ? std::string(kDefaultRegion) : region;
  std::string amz_date;
  for (const auto& [k, v] : req.headers) {
    // A date the caller has set wins over now, and the scope and key then follow that date.
    if (Lower(k) == "x-amz-date") amz_date = v;
  }
  if (amz_date.empty()) {
    amz_date = AmzDate(now);
    req.headers.emplace_back("x-amz-date", amz_date);
  }
  // Headers must be complete before CanonicalRequest runs, because one added later would not be
  // covered by the signature.
  if (!HasHeader(req.headers, "x-amz-content-sha256")) req.headers.emplace_back("x-amz-content-sha256", PayloadHash(req));
  if (!creds.token.empty() && !HasHeader(req.headers, "x-amz-security-token")) {
    req.headers.emplace_back("x-amz-security-token", creds.token);
  }
  std::string canonical = CanonicalRequest(req);
  std::string to_sign = StringToSign(canonical, amz_date, reg);
  std::string date = amz_date.substr(0, 8);
  std::string first = "AWS4" + creds.secret;
  // Each result is the key of the next step: day, region, service, then the fixed terminator. The
  // order is part of the scheme, and the same values appear in the scope.
  std::string key = Hmac(first, date);
  OPENSSL_cleanse(first.data(), first.size());
  key = Hmac(key, reg);
  key = Hmac(key, kService);
  key = Hmac(key, "aws4_request");
  std::string sig = Hmac(key, to_sign);
  std::string canon_headers, signed_names;
  // The headers have not changed since the canonical request was built, so the names listed here
  // are the ones that were signed.
  CanonicalHeaders(req.headers, &canon_headers, &signed_names);
  // Key material does not outlive the call.
  OPENSSL_cleanse(key.data(), key.size());
  return std::string(kAlgorithm) + " Credential=" + creds.access + "/" + date + "/" + reg + "/" + kService +
         "/aws4_request,SignedHeaders=" + signed_names +
         ",Signature=" + Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

}  // namespace s3http
