// Uploads (one PUT, or a multipart upload of parts) against a store that misbehaves: every reply
// is raw bytes from a script. An upload succeeds only when every part was acknowledged and the
// completion answered a real success; otherwise it fails with a clear error within the time-out,
// a started multipart upload is abandoned at the store, no descriptor leaks and the pooled
// client carries the next request to its own reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/Context.h"
#include "mds/tiering/s3io/TransferManager.h"
#include "mds/tiering/s3io/http/S3Client.h"
#include "tests/mds/tiering/s3io/http/RawHttpPeer.h"
#include "tests/peers/S3rverProcess.h"

namespace tiering {
namespace {

constexpr uint32_t kRequestTimeoutMs = 1500;
constexpr auto kHangBound = std::chrono::seconds(60);
constexpr uint64_t kPart = 1000;  // part size of the multipart uploads below

class S3LibraryEnv : public ::testing::Environment {
 public:
  void SetUp() override { AwsIO::InitParser(); }
  void TearDown() override { AwsIO::CleanupParser(); }
};
[[maybe_unused]] ::testing::Environment* const s3_library_env =
    ::testing::AddGlobalTestEnvironment(new S3LibraryEnv);

// What an upload request is, from its method and query.
enum class Kind { kPut, kInitiate, kPart, kComplete, kAbort, kOther };

Kind KindOf(const RawRequest& r) {
  const bool has_id = r.target.find("uploadId=") != std::string::npos;
  if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) return Kind::kInitiate;
  if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos) return Kind::kPart;
  if (r.method == "POST" && has_id) return Kind::kComplete;
  if (r.method == "DELETE" && has_id) return Kind::kAbort;
  if (r.method == "PUT") return Kind::kPut;
  return Kind::kOther;
}

int PartNumberOf(const RawRequest& r) {
  size_t at = r.target.find("partNumber=");
  return at == std::string::npos ? 0 : std::atoi(r.target.c_str() + at + 11);
}

std::string XmlReply(const std::string& body) {
  return Reply(200, body);
}

// The well-behaved store: upload id "U1", part ETags "p<number>-<attempt>", a multipart ETag.
RawReply Store(const RawRequest& req, unsigned attempt = 0) {
  switch (KindOf(req)) {
    case Kind::kInitiate:
      return Bytes(
          XmlReply("<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>k</Key><UploadId>U1</UploadId>"
                   "</InitiateMultipartUploadResult>"),
          RawReply::kKeep);
    case Kind::kPart:
      return Bytes(
          Reply(200, "",
                "ETag: \"p" + std::to_string(PartNumberOf(req)) + "-" + std::to_string(attempt) + "\"\r\n"),
          RawReply::kKeep);
    case Kind::kComplete:
      return Bytes(XmlReply("<CompleteMultipartUploadResult><ETag>\"0123abcd-3\"</ETag>"
                            "</CompleteMultipartUploadResult>"),
                   RawReply::kKeep);
    case Kind::kAbort:
      return Bytes("HTTP/1.1 204 No Content\r\n\r\n", RawReply::kKeep);
    case Kind::kPut:
      return Bytes(Reply(200, "", "ETag: \"single\"\r\n"), RawReply::kKeep);
    case Kind::kOther:
      break;
  }
  return Good(req);
}

// One connection, so every request after a bad reply goes where that reply went; restarts of a
// transfer do not sleep.
AwsS3ClientPool::Settings Settings() {
  AwsS3ClientPool::Settings s;
  s.client_max_connections = 1;
  s.client_request_timeout_ms = kRequestTimeoutMs;
  s.sfile_size = kPart;
  s.multi_buffer_size = kPart;
  s.multi_executor_nr = 2;
  s.extra.pause = [](std::chrono::milliseconds) {};
  return s;
}

std::string FileBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

template <class F>
auto Bounded(RawHttpPeer& peer, F f) {
  auto pending = std::async(std::launch::async, f);
  const bool bounded = pending.wait_for(kHangBound) == std::future_status::ready;
  if (!bounded) peer.Stop();
  auto r = pending.get();
  EXPECT_TRUE(bounded) << "the upload outlived its time-outs";
  return r;
}

// ---- The single requests of an upload, one misbehaviour each ----

enum class Call { kPut, kInitiate, kPart, kComplete };

struct UploadResult {
  s3http::S3Outcome out;
  std::string value;  // the ETag or upload id the call returned
};

UploadResult DoCall(s3http::S3Client& c, Call call, const std::string& body) {
  UploadResult r;
  switch (call) {
    case Call::kPut:
      r.out = c.PutObject("bkt", "k", {}, nullptr, body, &r.value);
      break;
    case Call::kInitiate:
      r.out = c.CreateMultipartUpload("bkt", "k", {}, &r.value);
      break;
    case Call::kPart:
      r.out = c.UploadPart("bkt", "k", "U1", 2, body, "", &r.value);
      break;
    case Call::kComplete:
      r.out = c.CompleteMultipartUpload("bkt", "k", "U1", {{1, "\"p1\""}, {2, "\"p2\""}}, &r.value);
      break;
  }
  return r;
}

struct Misbehaviour {
  const char* name;
  Call call;
  RawReply reply;
  std::set<std::string> errors;  // acceptable error names; empty: the call succeeds with `value`
  std::string value = "";
  size_t body = 100;  // request body bytes of a PUT or a part
};

RawReply Early(std::string bytes) {
  RawReply r = Bytes(std::move(bytes));
  r.before_body = true;
  return r;
}

RawReply HalfRead(size_t body) {
  RawReply r = Bytes("");
  r.read_at_most = body / 2;
  return r;
}

std::vector<Misbehaviour> UploadTable() {
  const std::set<std::string> net = {"ConnectionReset", "NetworkError"};
  const std::string error_doc =
      "<Error><Code>InternalError</Code><Message>We encountered an internal error."
      "</Message></Error>";
  return {
      // Completion: the store's error may come inside a 200.
      {"complete: 200 carrying an error document",
       Call::kComplete,
       Bytes(XmlReply(error_doc), RawReply::kKeep),
       {"InternalError"}},
      {"complete: 200 carrying SlowDown",
       Call::kComplete,
       Bytes(XmlReply("<?xml version=\"1.0\"?>\n<Error><Code>SlowDown</Code><Message>m</Message></Error>"),
             RawReply::kKeep),
       {"SlowDown"}},
      {"complete: 200 without an ETag",
       Call::kComplete,
       Bytes(XmlReply("<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>"),
             RawReply::kKeep),
       {"BadReply"}},
      {"complete: 200 with an empty body",
       Call::kComplete,
       Bytes(XmlReply(""), RawReply::kKeep),
       {"BadReply"}},
      {"complete: 200 with garbage",
       Call::kComplete,
       Bytes(XmlReply("<<<&&&"), RawReply::kKeep),
       {"BadReply"}},
      {"complete: 200 with another document",
       Call::kComplete,
       Bytes(XmlReply("<InitiateMultipartUploadResult><ETag>x</ETag></InitiateMultipartUploadResult>"),
             RawReply::kKeep),
       {"BadReply"}},
      {"complete: body cut, then close",
       Call::kComplete,
       Bytes("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<CompleteMultipartUploadResult><ETag>\"e-2\""),
       {"IncompleteBody"}},
      {"complete: the real success",
       Call::kComplete,
       Bytes(
           XmlReply(
               "<CompleteMultipartUploadResult><ETag>&quot;e-2&quot;</ETag></CompleteMultipartUploadResult>"),
           RawReply::kKeep),
       {},
       "\"e-2\""},
      // Initiation: the upload id is the store's text, later sent in every part's query.
      {"initiate: no UploadId",
       Call::kInitiate,
       Bytes(XmlReply("<InitiateMultipartUploadResult><Key>k</Key></InitiateMultipartUploadResult>"),
             RawReply::kKeep),
       {"BadReply"}},
      {"initiate: empty UploadId",
       Call::kInitiate,
       Bytes(XmlReply("<InitiateMultipartUploadResult><UploadId></UploadId></InitiateMultipartUploadResult>"),
             RawReply::kKeep),
       {"BadReply"}},
      {"initiate: undefined entity",
       Call::kInitiate,
       Bytes(
           XmlReply(
               "<InitiateMultipartUploadResult><UploadId>&bogus;</UploadId></InitiateMultipartUploadResult>"),
           RawReply::kKeep),
       {"BadReply"}},
      {"initiate: garbage",
       Call::kInitiate,
       Bytes(XmlReply("\x01\x02<Upload"), RawReply::kKeep),
       {"BadReply"}},
      {"initiate: escaped id",
       Call::kInitiate,
       Bytes(XmlReply("<InitiateMultipartUploadResult><UploadId>a&amp;b&lt;c</UploadId>"
                      "</InitiateMultipartUploadResult>"),
             RawReply::kKeep),
       {},
       "a&b<c"},
      // Parts and single PUTs.
      {"part: 503 SlowDown",
       Call::kPart,
       Bytes(Reply(503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>"), RawReply::kKeep),
       {"SlowDown"}},
      {"part: peer closes after half the body", Call::kPart, HalfRead(size_t{4} << 20), net, "",
       size_t{4} << 20},
      {"part: no reply (time-out)", Call::kPart, Bytes("", RawReply::kStall), {"Timeout"}},
      {"put: peer closes after half the body", Call::kPut, HalfRead(size_t{4} << 20), net, "",
       size_t{4} << 20},
      {"put: 100 Continue, then garbage", Call::kPut, Bytes("HTTP/1.1 100 Continue\r\n\r\nGARBAGE\r\n\r\n"),
       net},
      {"put: 100 Continue, then close",
       Call::kPut,
       Bytes("HTTP/1.1 100 Continue\r\n\r\n"),
       {"ConnectionReset", "NetworkError", "BadReply", "IncompleteBody"}},
      {"put: 307 redirect",
       Call::kPut,
       Bytes("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:1/bkt/k\r\nContent-Length: "
             "0\r\n\r\n",
             RawReply::kKeep),
       {"HTTP307"}},
      {"put: 403 before the body, then close",
       Call::kPut,
       Early(Reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>")),
       {"AccessDenied", "ConnectionReset", "NetworkError"},
       "",
       size_t{4} << 20},
      {"put: no reply (time-out)", Call::kPut, Bytes("", RawReply::kStall), {"Timeout"}},
  };
}

void RunUploadMisbehaviour(const Misbehaviour& m, size_t fds_before) {
  SCOPED_TRACE(m.name);
  {
    RawHttpPeer peer([&](const RawRequest& req) { return req.seq == 0 ? m.reply : Store(req); });
    AwsS3ClientPool pool(Settings());
    S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 41);
    std::shared_ptr<AwsS3Client> client = pool.Reference(cfg, true);
    ASSERT_TRUE(client);
    s3http::S3Client& c = *client->manager(0)->client;
    const std::string body = FileBytes(m.body);
    UploadResult bad = Bounded(peer, [&] { return DoCall(c, m.call, body); });
    if (m.errors.empty()) {
      EXPECT_TRUE(bad.out.ok) << bad.out.error.name << ": " << bad.out.error.message;
      EXPECT_EQ(bad.value, m.value);
    } else {
      EXPECT_FALSE(bad.out.ok) << "success with " << bad.value.size() << " bytes of value";
      EXPECT_TRUE(m.errors.count(bad.out.error.name)) << bad.out.error.name << ": " << bad.out.error.message;
      EXPECT_FALSE(bad.out.error.message.empty());
    }
    EXPECT_LE(bad.value.size(), size_t{64} << 10) << "an id or ETag of the peer's size was kept";
    EXPECT_EQ(peer.count(), 1u) << "a refused reply was sent again, or a redirect followed";

    // The same pooled connection then carries each upload request to its own good reply.
    for (Call next : {Call::kPut, Call::kInitiate, Call::kPart, Call::kComplete}) {
      UploadResult good = DoCall(c, next, "next");
      EXPECT_TRUE(good.out.ok) << static_cast<int>(next) << " " << good.out.error.name;
      const char* want[] = {"\"single\"", "U1", "\"p2-0\"", "\"0123abcd-3\""};
      EXPECT_EQ(good.value, want[static_cast<int>(next)]);
    }
    client.reset();
    pool.Release(cfg, true);
    peer.Stop();
  }
  EXPECT_EQ(OpenFds(), fds_before) << "a descriptor outlived the client and the peer";
}

TEST(UploadHostilePeerTest, EachUploadRequestMisbehaviourEndsInAClearErrorAndThePoolStaysUsable) {
  const size_t fds_before = OpenFds();
  for (const Misbehaviour& m : UploadTable()) RunUploadMisbehaviour(m, fds_before);
}

// The upload id goes into the query of every part and of the completion: one of the peer's size
// (here 10 MB, under the reply body bound) must be refused, not kept and sent on.
TEST(UploadHostilePeerTest, HugeUploadIdIsRefused) {
  const std::string big_id = std::string(size_t{10} << 20, 'u');
  RunUploadMisbehaviour({"initiate: 10 MB UploadId",
                         Call::kInitiate,
                         Bytes(XmlReply("<InitiateMultipartUploadResult><UploadId>" + big_id +
                                        "</UploadId></InitiateMultipartUploadResult>"),
                               RawReply::kKeep),
                         {"BadReply"}},
                        OpenFds());
}

// ---- Whole uploads through the server's put path ----

// A store whose answer to each request is scripted by its kind, part number and attempt.
struct UploadCase {
  const char* name;
  uint64_t size;  // file bytes: above kPart goes multipart
  // The answer, or nothing for the good store's.
  std::function<std::optional<RawReply>(Kind, int part, unsigned attempt)> script;
  bool ok;
};

struct Counts {
  std::map<int, std::vector<std::string>> part_bodies;  // by part number, every attempt
  std::vector<std::string> puts;
  unsigned initiates = 0, completes = 0, aborts = 0;
  std::string last_complete;
};

// Whether the request is about the object under test (not the follow-up "next" one).
bool OfTheUpload(const RawRequest& r) {
  return r.target == "/bkt/k" || r.target.rfind("/bkt/k?", 0) == 0;
}

Counts Tally(RawHttpPeer& peer) {
  Counts c;
  for (const RawRequest& r : peer.received()) {
    if (!OfTheUpload(r)) continue;
    switch (KindOf(r)) {
      case Kind::kPart:
        c.part_bodies[PartNumberOf(r)].push_back(r.body);
        break;
      case Kind::kPut:
        c.puts.push_back(r.body);
        break;
      case Kind::kInitiate:
        c.initiates++;
        break;
      case Kind::kComplete:
        c.completes++;
        c.last_complete = r.body;
        break;
      case Kind::kAbort:
        c.aborts++;
        break;
      case Kind::kOther:
        break;
    }
  }
  return c;
}

RawReply SlowDown() {
  return Bytes(
      Reply(503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>"),
      RawReply::kKeep);
}

// A body the peer read whole is `want`; one it stopped reading is a start of it.
::testing::AssertionResult SentOf(const std::string& body, const std::string& want) {
  if (body == want || (body.size() < want.size() && want.compare(0, body.size(), body) == 0)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << body.size() << " bytes that are not the start of the " << want.size() << " to send";
}

// check_abort: whether a failed upload's abandonment at the store is checked.
void RunUpload(const UploadCase& u, size_t fds_before, bool check_abort = false) {
  SCOPED_TRACE(u.name);
  const std::string data = FileBytes(u.size);
  const std::string path = WriteFile("hostile-upload", data);
  {
    std::mutex attempts_lock;
    std::map<std::pair<int, int>, unsigned> attempts;  // (kind, part) -> requests so far
    RawHttpPeer peer([&](const RawRequest& req) {
      Kind k = KindOf(req);
      unsigned attempt;
      {
        std::lock_guard<std::mutex> g(attempts_lock);
        attempt = attempts[{static_cast<int>(k), PartNumberOf(req)}]++;
      }
      std::optional<RawReply> r;
      if (OfTheUpload(req)) r = u.script(k, PartNumberOf(req), attempt);
      return r ? *r : Store(req, attempt);
    });
    AwsS3ClientPool pool(Settings());
    S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 42);
    auto io = CreateS3IO(0, &pool);
    io->InitForOsd(0, 0, cfg, nullptr);
    Context ctx;
    ctx.key = "k";
    ctx.local_path = path;
    ctx.size = u.size;
    ctx.etag = "before";
    Status st = Bounded(peer, [&] { return io->PutObject(ctx); });
    EXPECT_EQ(st.ok(), u.ok) << "status " << static_cast<int>(st.code);

    Counts c = Tally(peer);
    if (u.size <= kPart) {
      EXPECT_GE(c.puts.size(), 1u);
      EXPECT_LE(c.puts.size(), 4u) << "attempts of a single PUT are bounded";
      for (const std::string& b : c.puts) EXPECT_TRUE(SentOf(b, data)) << "a PUT";
      if (!u.ok) {
        EXPECT_TRUE(ctx.etag.empty() || ctx.etag == "before") << ctx.etag;
      }
    } else {
      const size_t parts = (u.size + kPart - 1) / kPart;
      // Every attempt of a part that reached the peer whole carries that part's bytes, under its number.
      for (const auto& [number, bodies] : c.part_bodies) {
        ASSERT_GE(number, 1);
        ASSERT_LE(static_cast<size_t>(number), parts);
        const std::string want = data.substr((number - 1) * kPart, kPart);
        for (const std::string& b : bodies) EXPECT_TRUE(SentOf(b, want)) << "part " << number;
        EXPECT_LE(bodies.size(), 8u) << "part " << number << " retried without bound";
      }
      EXPECT_LE(c.initiates, 1u) << "a restart started another upload";
      if (u.ok) {
        EXPECT_EQ(c.completes, 1u);
        EXPECT_EQ(c.aborts, 0u);
        EXPECT_EQ(ctx.etag, "0123abcd-3");
        // The completion names each part once, with the ETag of its acknowledged attempt.
        for (size_t n = 1; n <= parts; n++) {
          const unsigned last = static_cast<unsigned>(c.part_bodies[static_cast<int>(n)].size()) - 1;
          const std::string ref = "<ETag>&quot;p" + std::to_string(n) + "-" + std::to_string(last) +
                                  "&quot;</ETag><PartNumber>" + std::to_string(n) + "</PartNumber>";
          EXPECT_NE(c.last_complete.find(ref), std::string::npos) << c.last_complete;
        }
      } else {
        EXPECT_EQ(ctx.etag, "before");
        // Parts and completions carry the upload id: only an upload the store started has them.
        const bool started = !c.part_bodies.empty() || c.completes > 0;
        if (!started) {
          EXPECT_EQ(c.aborts, 0u);
        } else if (check_abort) {
          // What the store holds of a failed upload is abandoned, not left to be billed.
          EXPECT_GE(c.aborts, 1u) << "a failed multipart upload was left open at the store";
        }
      }
    }
    // The pool still carries a good single put.
    std::string small = WriteFile("hostile-upload-next", "next");
    Context next;
    next.key = "next";
    next.local_path = small;
    next.size = 4;
    Status ns = io->PutObject(next);
    EXPECT_TRUE(ns.ok()) << "the pool after the upload";
    io.reset();
    peer.Stop();
  }
  EXPECT_EQ(OpenFds(), fds_before) << "a descriptor outlived the upload";
}

using Reply_ = std::optional<RawReply>;

std::vector<UploadCase> MultipartCases() {
  const std::string error_doc =
      "<Error><Code>InternalError</Code><Message>We encountered an internal error."
      "</Message></Error>";
  return {
      {"every part acknowledged, a real completion", 2500, [](Kind, int, unsigned) { return Reply_(); },
       true},
      {"part 2 SlowDown once: sent whole again under its number, the retry's ETag completes", 2500,
       [](Kind k, int part, unsigned attempt) {
         return k == Kind::kPart && part == 2 && attempt == 0 ? Reply_(SlowDown()) : Reply_();
       },
       true},
      {"part 2 SlowDown forever", 2500,
       [](Kind k, int part, unsigned) {
         return k == Kind::kPart && part == 2 ? Reply_(SlowDown()) : Reply_();
       },
       false},
      {"part 3 never answered", 2500,
       [](Kind k, int part, unsigned) {
         return k == Kind::kPart && part == 3 ? Reply_(Bytes("", RawReply::kStall)) : Reply_();
       },
       false},
      {"part 1 closed after half its body, every time", 2500,
       [](Kind k, int part, unsigned) {
         return k == Kind::kPart && part == 1 ? Reply_(HalfRead(kPart)) : Reply_();
       },
       false},
      {"completion 200 carrying an error document", 2500,
       [error_doc](Kind k, int, unsigned) {
         return k == Kind::kComplete ? Reply_(Bytes(XmlReply(error_doc), RawReply::kKeep)) : Reply_();
       },
       false},
      {"completion 200 without an ETag", 2500,
       [](Kind k, int, unsigned) {
         return k == Kind::kComplete
                    ? Reply_(Bytes(XmlReply("<CompleteMultipartUploadResult/>"), RawReply::kKeep))
                    : Reply_();
       },
       false},
      {"initiation without an upload id", 2500,
       [](Kind k, int, unsigned) {
         return k == Kind::kInitiate
                    ? Reply_(Bytes(XmlReply("<InitiateMultipartUploadResult/>"), RawReply::kKeep))
                    : Reply_();
       },
       false},
  };
}

// A multipart upload succeeds only with every part acknowledged and a real completion; each
// retried part goes out whole under its own number; a failed one is abandoned at the store.
TEST(UploadHostilePeerTest, MultipartUploadSucceedsOnlyWhenEveryStepWasAcknowledged) {
  const size_t fds_before = OpenFds();
  for (const UploadCase& u : MultipartCases()) RunUpload(u, fds_before);
}

// A multipart upload that ends failed was started at the store: its parts stay stored (and
// billed) until the upload is aborted, and nobody but this put knows its id.
TEST(UploadHostilePeerTest, FailedMultipartUploadIsAbortedAtTheStore) {
  const size_t fds_before = OpenFds();
  for (const UploadCase& u : MultipartCases()) {
    if (!u.ok) RunUpload(u, fds_before, true);
  }
}

// A part answered 200 without an ETag was not acknowledged: the completion would name it with an
// empty ETag, and a store that accepts that (or one that answered 200 to nothing) would leave an
// object the server believes whole.
TEST(UploadHostilePeerTest, PartAnsweredWithoutAnETagFailsTheUpload) {
  const size_t fds_before = OpenFds();
  RunUpload({"part 2 answered 200 without an ETag", 2500,
             [](Kind k, int part, unsigned) {
               return k == Kind::kPart && part == 2 ? Reply_(Bytes(Reply(200, ""), RawReply::kKeep))
                                                    : Reply_();
             },
             false},
            fds_before);

  // The same reply to a part of an upload the server assembles itself.
  RawHttpPeer peer([](const RawRequest& req) {
    return KindOf(req) == Kind::kPart ? Bytes(Reply(200, ""), RawReply::kKeep) : Store(req);
  });
  AwsS3ClientPool pool(Settings());
  S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 45);
  auto io = CreateS3IO(0, &pool);
  io->InitForOsd(0, 0, cfg, nullptr);
  JointPutContext jc;
  jc.bucket_cfg = cfg;
  jc.key = "k";
  jc.upload_id = "U1";
  jc.part_step = 1;
  jc.part_size = 10;
  std::string part = "0123456789";
  Status st = io->PutJointObjectFromBuffer(jc, part.data());
  EXPECT_FALSE(st.ok() && !jc.completed_parts.empty() && jc.completed_parts.front().etag.empty())
      << "a part without an ETag was recorded as completed";
}

// Through the pooled client's own transfer manager: a part whose reply never came is not done,
// a part acknowledged is; the restart of the failed transfer sends only the unacknowledged part,
// whole and under its number, in the same upload, and the completion names every part's
// acknowledged ETag.
TEST(UploadHostilePeerTest, RestartSendsOnlyThePartsThatWereNotAcknowledged) {
  const std::string data = FileBytes(2500);
  const std::string path = WriteFile("hostile-restart", data);
  std::atomic<bool> hostile{true};
  std::mutex lock;
  std::map<int, unsigned> attempts;
  RawHttpPeer peer([&](const RawRequest& req) {
    unsigned attempt;
    {
      std::lock_guard<std::mutex> g(lock);
      attempt = attempts[PartNumberOf(req)]++;
    }
    if (hostile.load() && KindOf(req) == Kind::kPart && PartNumberOf(req) == 2)
      return Bytes("", RawReply::kStall);
    return Store(req, attempt);
  });
  AwsS3ClientPool pool(Settings());
  S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 43);
  auto client = pool.Reference(cfg, true);
  ASSERT_TRUE(client);
  TransferManager& tm = *client->manager(0)->transfer_manager;
  auto h = tm.UploadFile(path, "bkt", "k", "text/plain", {}, nullptr);
  Bounded(peer, [&] {
    h->WaitUntilFinished();
    return 0;
  });
  ASSERT_EQ(h->GetStatus(), TransferStatus::kFailed);
  EXPECT_EQ(h->GetLastError().name, "Timeout");
  EXPECT_EQ(h->GetBytesTransferred(), 2 * kPart - 500) << "only the acknowledged parts count as moved";
  EXPECT_EQ(h->GetMultipartUploadId(), "U1");

  hostile = false;
  const size_t before = peer.count();
  tm.RetryUpload(path, h);
  Bounded(peer, [&] {
    h->WaitUntilFinished();
    return 0;
  });
  EXPECT_EQ(h->GetStatus(), TransferStatus::kCompleted) << h->GetLastError().message;
  EXPECT_EQ(h->GetBytesTransferred(), 2500u);
  std::vector<RawRequest> all = peer.received();
  std::vector<RawRequest> after(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(KindOf(after[0]), Kind::kPart);
  EXPECT_EQ(PartNumberOf(after[0]), 2);
  EXPECT_EQ(after[0].body, data.substr(kPart, kPart));
  EXPECT_NE(after[0].target.find("uploadId=U1"), std::string::npos);
  EXPECT_EQ(KindOf(after[1]), Kind::kComplete);
  for (const char* ref : {"&quot;p1-0&quot;</ETag><PartNumber>1<", "&quot;p2-1&quot;</ETag><PartNumber>2<",
                          "&quot;p3-0&quot;</ETag><PartNumber>3<"}) {
    EXPECT_NE(after[1].body.find(ref), std::string::npos) << after[1].body;
  }
  client.reset();
  pool.Release(cfg, true);
}

// The upload of parts the server assembles itself (create, parts from a buffer, completion):
// each step's hostile answer turns into a failure the caller sees, and a completion whose upload
// the store no longer knows passes only when the object there is the one this upload wrote.
TEST(UploadHostilePeerTest, JointUploadStepsFailOnHostileAnswers) {
  const std::string error_doc = "<Error><Code>InternalError</Code><Message>m</Message></Error>";
  const std::string gone_doc = "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>";
  struct Case {
    const char* name;
    Kind kind;  // the step answered by `reply`
    RawReply reply;
    std::string head_meta;  // the stored object's old-etag-eid header, for the lost-upload check
    bool ok;
  } cases[] = {
      {"good store", Kind::kOther, {}, "", true},
      {"initiation without an id", Kind::kInitiate,
       Bytes(XmlReply("<InitiateMultipartUploadResult/>"), RawReply::kKeep), "", false},
      {"part SlowDown every time", Kind::kPart, SlowDown(), "", false},
      {"part never answered", Kind::kPart, Bytes("", RawReply::kStall), "", false},
      {"completion 200 carrying an error", Kind::kComplete, Bytes(XmlReply(error_doc), RawReply::kKeep), "",
       false},
      {"completion 200 without an ETag", Kind::kComplete,
       Bytes(XmlReply("<CompleteMultipartUploadResult/>"), RawReply::kKeep), "", false},
      {"upload gone, the object is another writer's", Kind::kComplete,
       Bytes(XmlReply(gone_doc), RawReply::kKeep), "\"other\"17", false},
      {"upload gone, the object is this upload's", Kind::kComplete,
       Bytes(XmlReply(gone_doc), RawReply::kKeep), "\"old\"42", true},
  };
  const size_t fds_before = OpenFds();
  const std::string data = FileBytes(1500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawHttpPeer peer([&](const RawRequest& req) {
        Kind k = KindOf(req);
        if (k == c.kind) return c.reply;
        if (req.method == "HEAD") {
          return Bytes(
              "HTTP/1.1 200 OK\r\nContent-Length: 1500\r\nETag: \"stored\"\r\n"
              "x-amz-meta-orvu-old-etag-eid: " +
                  c.head_meta + "\r\n\r\n",
              RawReply::kKeep);
        }
        return Store(req);
      });
      AwsS3ClientPool pool(Settings());
      S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 44);
      auto io = CreateS3IO(0, &pool);
      io->InitForOsd(0, 0, cfg, nullptr);
      auto run = [&]() -> bool {
        const std::string id = io->CreateMultipartUploadID(cfg, "k", "\"old\"42");
        if (id.empty()) return false;
        EXPECT_EQ(id, "U1");
        std::list<JointPutCompletedPart> parts;
        for (uint32_t n = 0; n < 2; n++) {
          JointPutContext jc;
          jc.bucket_cfg = cfg;
          jc.key = "k";
          jc.upload_id = id;
          jc.part_base = n;
          jc.part_step = 1;
          jc.part_size = static_cast<uint32_t>(n == 0 ? kPart : 500);
          std::string part = data.substr(n * kPart, jc.part_size);
          if (!io->PutJointObjectFromBuffer(jc, part.data()).ok()) return false;
          EXPECT_EQ(jc.completed_parts.size(), 1u);
          parts.splice(parts.end(), jc.completed_parts);
        }
        std::string etag;
        const bool done = io->CompleteMultipartUpload(cfg, "k", id, parts, etag, "\"old\"42").ok();
        if (done) {
          EXPECT_FALSE(etag.empty());
        }
        return done;
      };
      EXPECT_EQ(Bounded(peer, run), c.ok);
      if (!c.ok && c.kind != Kind::kOther) {
        // A refused step is not sent again on the same answer without bound.
        unsigned of_kind = 0;
        for (const RawRequest& r : peer.received()) of_kind += KindOf(r) == c.kind;
        EXPECT_LE(of_kind, 4u);
      }
      io.reset();
      peer.Stop();
    }
    EXPECT_EQ(OpenFds(), fds_before);
  }
}

std::vector<UploadCase> SinglePutCases() {
  return {
      {"acknowledged", 700, [](Kind, int, unsigned) { return Reply_(); }, true},
      {"SlowDown once, then acknowledged: the retry sends the file whole", 700,
       [](Kind k, int, unsigned attempt) {
         return k == Kind::kPut && attempt == 0 ? Reply_(SlowDown()) : Reply_();
       },
       true},
      {"SlowDown forever", 700,
       [](Kind k, int, unsigned) { return k == Kind::kPut ? Reply_(SlowDown()) : Reply_(); }, false},
      {"closed after half the body, every time", 700,
       [](Kind k, int, unsigned) { return k == Kind::kPut ? Reply_(HalfRead(700)) : Reply_(); }, false},
      {"307 redirect", 700,
       [](Kind k, int, unsigned) {
         return k == Kind::kPut
                    ? Reply_(Bytes("HTTP/1.1 307 R\r\nLocation: /bkt/k2\r\nContent-Length: 0\r\n\r\n",
                                   RawReply::kKeep))
                    : Reply_();
       },
       false},
      {"100 Continue, then garbage", 700,
       [](Kind k, int, unsigned) {
         return k == Kind::kPut ? Reply_(Bytes("HTTP/1.1 100 Continue\r\n\r\nGARBAGE\r\n\r\n")) : Reply_();
       },
       false},
  };
}

TEST(UploadHostilePeerTest, SinglePutSucceedsOnlyWhenAcknowledged) {
  const size_t fds_before = OpenFds();
  for (const UploadCase& u : SinglePutCases()) RunUpload(u, fds_before);
}

}  // namespace
}  // namespace tiering
