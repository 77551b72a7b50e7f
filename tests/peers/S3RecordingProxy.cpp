/*
 * Each request goes first to the test's rule, then past the digest and abort checks, and whatever
 * is left is sent upstream. The rule and the set of finished upload ids are guarded by lock_,
 * which is released before a rule runs or a request is forwarded, so a slow upstream doesn't block
 * other requests on it.
 */
#include "tests/peers/S3RecordingProxy.h"

#include "common/toolkit/StringTk.h"

namespace testpeers {

namespace {

std::string Md5Base64(const std::string& body) {
  std::string hex;
  StringTk::GetMD5(hex, body.data(), body.size());
  std::string raw;
  // Content-MD5 is the Base64 of the raw digest bytes, not of the hex text, so each hex pair
  // becomes one byte: "ff" gives 255.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return StringTk::Base64Encode(raw);
}

}  // namespace

S3RecordingProxy::S3RecordingProxy(std::string upstream)
    : upstream_(std::move(upstream)), peer_([this](const HttpPeerRequest& req) { return Handle(req); }) {}

void S3RecordingProxy::SetRule(Rule rule) {
  std::lock_guard<std::mutex> guard(lock_);
  rule_ = std::move(rule);
}

std::string S3RecordingProxy::Query(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  // The added '&' lets the first parameter match like the others and stops a name from matching
  // the tail of a longer one. For "?partNumber=2&uploadId=ab", uploadId is found at 13 and its
  // value starts at 23.
  std::string query = "&" + target.substr(q + 1);
  size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 2;
  size_t end = query.find('&', start);
  return query.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<HttpPeerRequest> S3RecordingProxy::Matching(const std::string& method, const std::string& part) {
  std::vector<HttpPeerRequest> out;
  for (auto& r : peer_.received()) {
    if (r.method == method && r.target.find(part) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

HttpPeerAction S3RecordingProxy::ForwardTracked(const HttpPeerRequest& req) {
  std::string id = Query(req.target, "uploadId");
  bool completion = req.method == "POST" && !id.empty();
  if (completion) {
    std::lock_guard<std::mutex> guard(lock_);
    // The local service answers a repeated completion 500; a real store says NoSuchUpload.
    if (completed_.count(id)) {
      return HttpPeerAction::S3Error(404, "NoSuchUpload", "The specified upload does not exist.");
    }
  }
  HttpPeerAction reply = HttpPeerAction::ForwardTo(upstream_, req);
  // A completion can fail with status 200 and an error body; its id is not kept, so a retry still
  // reaches the upstream.
  if (completion && reply.status == 200 && reply.body.find("<Error>") == std::string::npos) {
    std::lock_guard<std::mutex> guard(lock_);
    completed_.insert(id);
  }
  return reply;
}

HttpPeerAction S3RecordingProxy::Handle(const HttpPeerRequest& req) {
  Rule rule;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Run from a copy, a rule may itself call SetRule without deadlock.
    rule = rule_;
  }
  Verdict v = rule ? rule(req) : Verdict::Default();
  if (v.kind == Verdict::kAnswer) return v.answer;
  if (v.kind == Verdict::kForwardThenReset) {
    // The dropped reply still counts: a completion that succeeded here is remembered, so a retry
    // the rule lets through gets 404.
    ForwardTracked(req);
    return HttpPeerAction::Reset();
  }
  std::string md5 = req.Header("content-md5");
  if (!md5.empty() && md5 != Md5Base64(req.body)) {
    return HttpPeerAction::S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
  }
  // The local service refuses aborts (405); a real store forgets the upload.
  if (req.method == "DELETE" && !Query(req.target, "uploadId").empty()) return HttpPeerAction::Reply(204);
  return ForwardTracked(req);
}

}  // namespace testpeers
