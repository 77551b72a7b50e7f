// A recording proxy in front of a local S3 service (s3rver) for tests of the S3 transfers: it
// records every request (headers and body MD5, see ScriptedHttpPeer) and forwards it, except
// where the local service falls short of a real store:
// - an abort of a multipart upload (DELETE ?uploadId) is answered 204 and only recorded;
// - a completion of an upload already completed through the proxy is answered 404 NoSuchUpload;
// - a body whose Content-MD5 does not match is answered 400 BadDigest.
// A test rule, asked first, may answer a request itself, or have it forwarded and the reply
// lost (the connection reset after the upstream answered).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/ScriptedHttpPeer.h"

namespace testpeers {

class S3RecordingProxy {
 public:
  struct Verdict {
    enum Kind { kDefault, kAnswer, kForwardThenReset };
    Kind kind = kDefault;
    HttpPeerAction answer;

    static Verdict Default() { return {}; }
    static Verdict Answer(HttpPeerAction a) { return {kAnswer, std::move(a)}; }
    static Verdict ForwardThenReset() { return {kForwardThenReset, {}}; }
  };
  using Rule = std::function<Verdict(const HttpPeerRequest&)>;

  // upstream: "localhost:<port>" of the service.
  explicit S3RecordingProxy(std::string upstream);

  void SetRule(Rule rule);
  std::string endpoint() const { return peer_.endpoint(); }
  std::vector<HttpPeerRequest> received() { return peer_.received(); }
  // The recorded requests of that method whose target contains `part`.
  std::vector<HttpPeerRequest> Matching(const std::string& method, const std::string& part);
  size_t count() { return peer_.count(); }
  void Stop() { peer_.Stop(); }

  // The value of a query parameter of a recorded target ("" when absent).
  static std::string Query(const std::string& target, const std::string& name);

 private:
  HttpPeerAction Handle(const HttpPeerRequest& req);
  HttpPeerAction ForwardTracked(const HttpPeerRequest& req);

  const std::string upstream_;
  std::mutex lock_;
  Rule rule_;
  std::set<std::string> completed_;
  ScriptedHttpPeer peer_;  // last: its threads call Handle
};

}  // namespace testpeers
