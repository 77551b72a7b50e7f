#include "mds/tiering/s3io/http/SigV4.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mds/tiering/s3io/http/S3Client.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/peers/ScriptedHttpPeer.h"

namespace s3http {
namespace {

const Credentials kExampleCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
constexpr std::time_t kExampleTime = 1369353600;  // 20130524T000000Z

std::string SignatureOf(const std::string& auth) {
  size_t pos = auth.find("Signature=");
  return pos == std::string::npos ? "" : auth.substr(pos + 10);
}

// The four worked examples of the S3 API reference for header-signed single-chunk requests.
TEST(SigV4Test, PublishedExamplesGiveTheirDocumentedSignatures) {
  struct Case {
    const char* name;
    SignRequest req;
    const char* signed_headers;
    const char* signature;
  };
  std::vector<Case> cases = {
      {"GET object with Range",
       {"GET", "/test.txt", {}, {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}}, ""},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       {"PUT",
        "/test$file.text",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        SigV4::Sha256Hex("Welcome to Amazon S3.")},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, {{"Host", "examplebucket.s3.amazonaws.com"}}, ""},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}}, {{"Host", "examplebucket.s3.amazonaws.com"}}, ""},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (auto& c : cases) {
    std::string auth = SigV4::Sign(c.req, kExampleCreds, "us-east-1", kExampleTime);
    EXPECT_EQ(SignatureOf(auth), c.signature) << c.name;
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,", 0),
              0u)
        << c.name << ": " << auth;
    EXPECT_NE(auth.find(std::string("SignedHeaders=") + c.signed_headers + ","), std::string::npos) << c.name;
  }
  EXPECT_EQ(SigV4::Sha256Hex(""), kEmptyPayloadHash);
}

TEST(SigV4Test, SessionTokenIsSentAndSigned) {
  SignRequest req{"HEAD", "/k", {}, {{"host", "b.s3.example"}}, ""};
  Credentials creds = kExampleCreds;
  creds.token = "tok/en+1";
  std::string auth = SigV4::Sign(req, creds, "", kExampleTime);
  bool found = false;
  for (const auto& [k, v] : req.headers) found |= k == "x-amz-security-token" && v == "tok/en+1";
  EXPECT_TRUE(found);
  EXPECT_NE(auth.find("x-amz-security-token"), std::string::npos) << auth;
  EXPECT_NE(auth.find("/us-east-1/s3/"), std::string::npos) << "an empty region signs as us-east-1";
}

TEST(SigV4Test, TargetEncodesKeysAndQueryAsSigned) {
  SignRequest req{"GET", "/bkt/a b/c+d/ü~*", {{"prefix", "x y/z"}, {"marker", ""}}, {{"host", "h"}}, ""};
  EXPECT_EQ(SigV4::EncodedTarget(req), "/bkt/a%20b/c%2Bd/%C3%BC~%2A?marker=&prefix=x%20y%2Fz");
}

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string HostOf(const SignRequest& r) {
  for (const auto& [k, v] : r.headers) {
    if (k == "host") return v;
  }
  return "";
}

// An independent signer must agree with ours on every request of a generated table. The test
// S3 service accepts any well-formed signature, so this and the published examples are the
// signing test.
TEST(SigV4Test, IndependentSignerAgreesOnGeneratedTable) {
  std::string why;
  if (!testpeers::S3rverProcess::Available(&why)) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> methods = {"GET", "HEAD", "PUT", "DELETE", "POST"};
  const std::vector<std::string> keys = {"plain.txt", "dir/sub/file", "with space.bin", "Grüße/ファイル.dat",
                                         "plus+and=eq&amp", "tilde~star*bang!(x)", "a//double", "%41literal"};
  const std::vector<Fields> queries = {{},
                                       {{"uploads", ""}},
                                       {{"prefix", "dir with space/"}, {"max-keys", "1000"}},
                                       {{"marker", "ü/ß key"}, {"prefix", ""}},
                                       {{"partNumber", "3"}, {"uploadId", "Xy+/z=="}}};
  const std::vector<std::string> hosts = {"bkt.s3.localhost:9000", "10.250.0.1:9000", "s3.example.com"};
  const std::vector<std::string> regions = {"", "eu-west-1"};
  struct Row {
    SignRequest req;
    Credentials creds;
    std::string region;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < keys.size() * queries.size(); i++) {
    Row r;
    r.req.method = methods[i % methods.size()];
    r.req.path = "/" + keys[i % keys.size()];
    r.req.query = queries[(i / keys.size()) % queries.size()];
    r.req.headers = {{"host", hosts[i % hosts.size()]}};
    if (i % 3 == 0) r.req.headers.emplace_back("Range", "bytes=" + std::to_string(i) + "-" + std::to_string(i * 7));
    if (i % 4 == 1) r.req.headers.emplace_back("x-amz-meta-note", "  two  inner   blanks ");
    if (i % 5 == 2) r.req.headers.emplace_back("Content-Type", "text/plain");
    r.req.payload_hash = i % 6 == 5 ? kUnsignedPayload : (i % 6 == 4 ? SigV4::Sha256Hex("body" + std::to_string(i)) : "");
    r.creds = {"AKID" + std::to_string(i), "secret/+" + std::to_string(i * 31), i % 2 ? "session/token+" + std::to_string(i) : ""};
    r.region = regions[i % regions.size()];
    rows.push_back(std::move(r));
  }
  std::vector<std::string> ours;
  char path[] = "/tmp/orvu-sigv4-table-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path);
    out << "[";
    for (size_t i = 0; i < rows.size(); i++) {
      Row& r = rows[i];
      ours.push_back(SigV4::Sign(r.req, r.creds, r.region, kExampleTime + static_cast<std::time_t>(i) * 86399));
      out << (i ? "," : "") << "{\"method\":" << Json(r.req.method) << ",\"host\":" << Json(HostOf(r.req))
          << ",\"target\":" << Json(SigV4::EncodedTarget(r.req))
          << ",\"region\":" << Json(r.region.empty() ? "us-east-1" : r.region) << ",\"access\":" << Json(r.creds.access)
          << ",\"secret\":" << Json(r.creds.secret) << ",\"token\":" << Json(r.creds.token) << ",\"headers\":[";
      for (size_t h = 0; h < r.req.headers.size(); h++) {
        out << (h ? "," : "") << "[" << Json(r.req.headers[h].first) << "," << Json(r.req.headers[h].second) << "]";
      }
      out << "]}";
    }
    out << "]";
  }
  std::string cmd = testpeers::S3rverProcess::NodeBinary() + " " + testpeers::S3rverProcess::PeersDir() +
                    "/s3/aws4-sign.js " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
  int rc = pclose(p);
  std::remove(path);
  ASSERT_EQ(rc, 0) << output;
  std::stringstream ss(output);
  std::string line;
  size_t i = 0;
  while (std::getline(ss, line)) {
    ASSERT_LT(i, ours.size());
    // The two differ only in the blank the independent signer puts after each comma.
    for (size_t pos; (pos = line.find(", ")) != std::string::npos;) line.erase(pos + 1, 1);
    EXPECT_EQ(ours[i], line) << "row " << i << " " << rows[i].req.method << " " << SigV4::EncodedTarget(rows[i].req);
    i++;
  }
  EXPECT_EQ(i, rows.size());
}

// Runs the independent signer over a JSON table; one Authorization value per row, with the
// blank it puts after each comma removed.
std::vector<std::string> IndependentSign(const std::string& table) {
  char path[] = "/tmp/orvu-sigv4-body-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  std::ofstream(path) << table;
  std::string cmd = testpeers::S3rverProcess::NodeBinary() + " " + testpeers::S3rverProcess::PeersDir() +
                    "/s3/aws4-sign.js " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string output;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output.append(buf, n);
    pclose(p);
  }
  std::remove(path);
  std::vector<std::string> lines;
  std::stringstream ss(output);
  for (std::string line; std::getline(ss, line);) {
    for (size_t pos; (pos = line.find(", ")) != std::string::npos;) line.erase(pos + 1, 1);
    lines.push_back(line);
  }
  return lines;
}

// Over plain HTTP nothing else guards a request body, so its SHA-256 is what gets signed: each
// body as received hashes (by the independent signer's own digest) to the signed value, and the
// signature over it agrees. A streamed body that cannot be read twice is not sent at all.
TEST(SigV4Test, PlainHttpBodiesAreSignedWithTheirDigest) {
  std::string why;
  if (!testpeers::S3rverProcess::Available(&why)) {
    if (std::getenv("CI")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  using testpeers::HttpPeerAction;
  using testpeers::HttpPeerRequest;
  testpeers::ScriptedHttpPeer peer([](const HttpPeerRequest&) { return HttpPeerAction::Reply(200, "", {{"ETag", "\"e\""}}); });
  S3ClientConfig cfg;
  cfg.endpoint = peer.endpoint();
  cfg.https = false;
  cfg.virtual_hosted = false;
  cfg.creds = {"AK", "SK/+x", "tok"};
  cfg.http.request_timeout_ms = 2000;
  S3Client client(cfg);
  std::string big(200000, 'q');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  uint64_t off = 0;
  BodyIO stream;
  stream.read_size = big.size();
  stream.read = [&](char* dst, size_t cap) {
    size_t n = std::min<size_t>(cap, big.size() - off);
    std::memcpy(dst, big.data() + off, n);
    off += n;
    return n;
  };
  stream.rewind = [&] { off = 0; };
  std::string etag, id;
  client.PutObject("bkt", "k/plain", {}, nullptr, "plain body", &etag);
  client.PutObject("bkt", "k/stream", {{"x-amz-meta-a", "1"}}, &stream, {}, &etag);
  client.UploadPart("bkt", "k/part", "U1", 2, "part body", "", &etag);
  client.CompleteMultipartUpload("bkt", "k/part", "U1", {{1, "\"a\""}, {2, "\"b\""}}, &etag);
  client.CreateMultipartUpload("bkt", "k/new", {}, &id);

  std::vector<HttpPeerRequest> got = peer.received();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].body, big) << "the streamed body is sent whole after it was hashed";
  std::string table = "[";
  for (size_t i = 0; i < got.size(); i++) {
    const HttpPeerRequest& r = got[i];
    EXPECT_EQ(r.Header("x-amz-content-sha256"), SigV4::Sha256Hex(r.body)) << r.method << " " << r.target;
    const std::string auth = r.Header("authorization");
    const size_t at = auth.find("SignedHeaders=");
    ASSERT_NE(at, std::string::npos);
    std::string names = auth.substr(at + 14, auth.find(',', at) - at - 14);
    table += (i ? "," : "") + std::string("{\"method\":") + Json(r.method) + ",\"host\":" + Json(r.Header("host")) +
             ",\"target\":" + Json(r.target) + ",\"region\":\"us-east-1\",\"access\":\"AK\",\"secret\":\"SK/+x\"" +
             ",\"token\":\"tok\",\"body\":" + Json(r.body) + ",\"headers\":[";
    bool first = true;
    for (const auto& [k, v] : r.headers) {
      if (k == "x-amz-content-sha256" || (";" + names + ";").find(";" + k + ";") == std::string::npos) continue;
      table += (first ? "" : ",") + std::string("[") + Json(k) + "," + Json(v) + "]";
      first = false;
    }
    table += "]}";
  }
  table += "]";
  std::vector<std::string> theirs = IndependentSign(table);
  ASSERT_EQ(theirs.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Header("authorization"), theirs[i]) << got[i].method << " " << got[i].target;
  }

  BodyIO once = stream;
  once.rewind = nullptr;
  S3Outcome refused = client.PutObject("bkt", "k/once", {}, &once, {}, &etag);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.name, "LocalIoFailed");
  EXPECT_EQ(peer.count(), 5u) << "nothing is sent unsigned over plain HTTP";
}

}  // namespace
}  // namespace s3http
