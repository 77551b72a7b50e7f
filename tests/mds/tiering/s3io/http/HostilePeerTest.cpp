// The pooled S3 client against a peer that misbehaves at the HTTP level: every reply is raw bytes
// from the script, so lengths, framing, status lines and connection handling can all be wrong.
// Each misbehaviour must end in a clear error within the client's time-out, hold no memory the
// peer merely claimed, leak no descriptor, and leave the pool able to carry the next request to
// its own reply.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/Context.h"
#include "mds/tiering/s3io/http/S3Client.h"
#include "tests/mds/tiering/s3io/http/RawHttpPeer.h"
#include "tests/peers/S3rverProcess.h"

namespace tiering {
namespace {

constexpr uint32_t kRequestTimeoutMs = 1500;
// Far above any call's own bound (the request time-out): only a hang reaches it.
constexpr auto kHangBound = std::chrono::seconds(30);

class S3LibraryEnv : public ::testing::Environment {
 public:
  void SetUp() override { AwsIO::InitParser(); }
  void TearDown() override { AwsIO::CleanupParser(); }
};
[[maybe_unused]] ::testing::Environment* const s3_library_env = ::testing::AddGlobalTestEnvironment(new S3LibraryEnv);

// One connection in the pool, so every request after a bad reply goes where that reply went.
AwsS3ClientPool::Settings OneConnection() {
  AwsS3ClientPool::Settings s;
  s.client_max_connections = 1;
  s.client_request_timeout_ms = kRequestTimeoutMs;
  return s;
}

enum class Call { kGet, kGetRange, kHead, kPut, kList, kDelete };

struct CallResult {
  s3http::S3Outcome out;
  std::string body;  // what a GET's sink took
  s3http::ObjectHead head;
  s3http::ListPage page;
};

// The calls as the server makes them; a GET's sink takes at most what was asked for, as the
// download paths' sinks do.
CallResult Do(s3http::S3Client& c, Call call, const std::string& key) {
  CallResult r;
  const size_t cap = call == Call::kGetRange ? 10 : 1 << 20;
  s3http::BodyIO io;
  io.sink = [&](const char* data, size_t len) {
    if (len > cap - r.body.size()) return false;
    r.body.append(data, len);
    return true;
  };
  std::string etag;
  switch (call) {
    case Call::kGet:
      r.out = c.GetObject("bkt", key, "", &io, &r.head);
      break;
    case Call::kGetRange:
      r.out = c.GetObject("bkt", key, "bytes=0-9", &io, &r.head);
      break;
    case Call::kHead:
      r.out = c.HeadObject("bkt", key, &r.head);
      break;
    case Call::kPut:
      r.out = c.PutObject("bkt", key, {}, nullptr, "payload", &etag);
      break;
    case Call::kList:
      r.out = c.ListObjects("bkt", key, "", 10, &r.page);
      break;
    case Call::kDelete:
      r.out = c.DeleteObject("bkt", key);
      break;
  }
  return r;
}

// Whether r is the right success of `call` for `key`, and only its own.
::testing::AssertionResult OwnReply(const CallResult& r, Call call, const std::string& key) {
  if (!r.out.ok) return ::testing::AssertionFailure() << "failed: " << r.out.error.name << " " << r.out.error.message;
  const std::string target = call == Call::kList ? "" : "/bkt/" + key;
  const std::string* id = r.out.resp.Header("x-amz-request-id");
  if (!id) return ::testing::AssertionFailure() << "no request id";
  if (call != Call::kList && *id != target) return ::testing::AssertionFailure() << "reply of " << *id;
  if (call == Call::kList && id->find("prefix=" + key) == std::string::npos) {
    return ::testing::AssertionFailure() << "reply of " << *id;
  }
  if ((call == Call::kGet) && r.body != "reply to " + target) {
    return ::testing::AssertionFailure() << "body " << r.body;
  }
  if (call == Call::kList && (r.page.contents.size() != 1 || r.page.contents[0].key != key)) {
    return ::testing::AssertionFailure() << "listing of another request";
  }
  if (call == Call::kHead && (r.head.size != 7 || r.head.etag != "\"" + target + "\"")) {
    return ::testing::AssertionFailure() << "head " << r.head.size << " " << r.head.etag;
  }
  return ::testing::AssertionSuccess();
}

struct Misbehaviour {
  const char* name;
  Call call;
  RawReply reply;
  std::set<std::string> errors;  // acceptable error names; empty: the call succeeds
};

std::vector<Misbehaviour> Table() {
  const std::set<std::string> net = {"ConnectionReset", "NetworkError"};
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  RawReply drip = Bytes(ok_head + "Content-Length: 100000\r\n\r\n" + std::string(2000, 'd'));
  drip.drip_ms = 50;
  RawReply redirect_self =
      Bytes("HTTP/1.1 307 Temporary Redirect\r\nLocation: /bkt/k\r\nContent-Length: 0\r\n\r\n", RawReply::kKeep);
  RawReply redirect_file =
      Bytes("HTTP/1.1 301 Moved\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n", RawReply::kKeep);
  std::string huge_header_line = ok_head + "X-Big: " + std::string(size_t{2} << 20, 'h') + "\r\n";
  return {
      {"Content-Length above what is sent, then close", Call::kGet,
       Bytes(ok_head + "Content-Length: 100\r\n\r\n" + std::string(40, 'b')), {"IncompleteBody"}},
      {"Content-Length 2^62, then close", Call::kGet,
       Bytes(ok_head + "Content-Length: 4611686018427387904\r\n\r\n" + std::string(40, 'b')), {"IncompleteBody"}},
      {"negative Content-Length", Call::kGet, Bytes(ok_head + "Content-Length: -5\r\n\r\nbbbbb"), net},
      {"non-numeric Content-Length", Call::kGet, Bytes(ok_head + "Content-Length: many\r\n\r\nbbbbb"), net},
      {"chunk size beyond 64 bits", Call::kGet,
       Bytes(ok_head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nbb"), net},
      {"chunk size 2^60, then close", Call::kGet,
       Bytes(ok_head + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\nbb"), {"IncompleteBody", "NetworkError",
       "ConnectionReset"}},
      {"malformed chunk size", Call::kGet, Bytes(ok_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nbb\r\n0\r\n\r\n"),
       net},
      {"endless chunks of a 2xx past the sink's bound", Call::kGet,
       Flood(ok_head + "Transfer-Encoding: chunked\r\n\r\n", "4000\r\n" + std::string(0x4000, 'c') + "\r\n",
             size_t{8} << 20),
       {"LocalIoFailed"}},
      // An error document is small: 4 MB of one is refused long before the bound of a body.
      {"endless chunks of an error reply past the error bound", Call::kGet,
       Flood("HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n" + std::string(0x10000, 'c') + "\r\n",
             size_t{4} << 20),
       {"ReplyTooLarge"}},
      {"endless chunks of a listing", Call::kList,
       Flood(ok_head + "Transfer-Encoding: chunked\r\n\r\n", "10000\r\n" + std::string(0x10000, 'c') + "\r\n",
             size_t{96} << 20),
       {"ReplyTooLarge", "Timeout"}},
      {"one header line of 2 MB", Call::kGet, Bytes(huge_header_line), net},
      {"a header block that never ends", Call::kHead,
       Flood(ok_head, "X-Many: " + std::string(1000, 'm') + "\r\n", size_t{32} << 20), net},
      {"garbage status line", Call::kGet, Bytes("FOO BAR BAZ\r\n\r\n"), net},
      {"status line cut", Call::kGet, Bytes("HTTP/1.1 2"), net},
      {"status line only, then close", Call::kHead, Bytes(ok_head), {"ConnectionReset", "NetworkError", "BadReply", "IncompleteBody"}},
      {"GET: headers cut, then close", Call::kGet, Bytes(ok_head + "Content-Length: 5\r\n"), {"ConnectionReset", "NetworkError", "IncompleteBody"}},
      // Legal HTTP, but a cut would go unseen: object data must come with its length.
      {"GET: no framing, body to close", Call::kGet, Bytes(ok_head + "\r\nxyz"), {"IncompleteBody"}},
      {"status code out of range", Call::kGet, Bytes("HTTP/1.1 99999999999999 X\r\nContent-Length: 0\r\n\r\n"), net},
      {"one byte per 50 ms", Call::kGet, drip, {"Timeout"}},
      {"no reply, silent", Call::kGet, Bytes("", RawReply::kStall), {"Timeout"}},
      {"closed before any reply", Call::kGet, Bytes(""), {"ConnectionReset"}},
      {"reset before any reply", Call::kPut, Bytes("", RawReply::kReset), net},
      {"503 SlowDown", Call::kDelete,
       Bytes(Reply(503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>"), RawReply::kKeep),
       {"SlowDown"}},
      {"redirect to itself", Call::kGet, redirect_self, {"HTTP307"}},
      {"redirect to a file", Call::kPut, redirect_file, {"HTTP301"}},
      {"a body on a HEAD reply", Call::kHead,
       Bytes(ok_head + "Content-Length: 5\r\nETag: \"e\"\r\n\r\nhello", RawReply::kKeep), {}},
      {"bytes after the announced body", Call::kDelete,
       Bytes("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad", RawReply::kKeep), {}},
      {"a ranged GET answered with more than asked", Call::kGetRange,
       Bytes("HTTP/1.1 206 Partial\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'r'), RawReply::kKeep),
       {"LocalIoFailed"}},
      {"a 2xx whose body the sink refuses, then keep-alive", Call::kGetRange,
       Bytes(ok_head + "Content-Length: 20\r\n\r\n" + std::string(20, 'r'), RawReply::kKeep), {"LocalIoFailed"}},
  };
}

// Replies whose framing is broken yet reach the caller as a whole success.
std::vector<Misbehaviour> SuccessFromBrokenFraming() {
  const std::set<std::string> broken = {"ConnectionReset", "NetworkError", "IncompleteBody"};
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  return {
      {"Content-Length 2^64 overflows, then close", Call::kGet,
       Bytes(ok_head + "Content-Length: 18446744073709551616\r\n\r\nb"), broken},
      {"Content-Length 2^64 on a range, then close", Call::kGetRange,
       Bytes("HTTP/1.1 206 Partial\r\nContent-Length: 18446744073709551617\r\n\r\nabc"), broken},
      {"status line only, then close", Call::kGet, Bytes(ok_head), broken},
      {"headers cut mid-block, then close", Call::kGet, Bytes(ok_head + "ETag: \"e\"\r\n"), broken},
  };
}

// One misbehaviour, then well-behaved requests through the same pooled connection.
void RunMisbehaviour(const Misbehaviour& m, size_t fds_before) {
  SCOPED_TRACE(m.name);
  {
    RawHttpPeer peer([&](const RawRequest& req) { return req.seq == 0 ? m.reply : Good(req); });
    AwsS3ClientPool pool(OneConnection());
    S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 31);
    std::shared_ptr<AwsS3Client> client = pool.Reference(cfg, true);
    ASSERT_TRUE(client);
    s3http::S3Client& c = *client->manager(0)->client;

    auto pending = std::async(std::launch::async, [&] { return Do(c, m.call, "k"); });
    const bool bounded = pending.wait_for(kHangBound) == std::future_status::ready;
    if (!bounded) peer.Stop();
    CallResult bad = pending.get();
    ASSERT_TRUE(bounded) << "the call outlived the request time-out";
    if (m.errors.empty()) {
      EXPECT_TRUE(bad.out.ok) << bad.out.error.name << ": " << bad.out.error.message;
    } else {
      EXPECT_FALSE(bad.out.ok);
      EXPECT_TRUE(m.errors.count(bad.out.error.name)) << bad.out.error.name << ": " << bad.out.error.message;
      EXPECT_FALSE(bad.out.error.message.empty());
    }
    // Held memory is bounded by the client, not by what the peer announced.
    EXPECT_LE(bad.out.resp.body.size(), s3http::HttpOptions{}.max_body);
    EXPECT_LE(bad.body.size(), size_t{1} << 20);
    size_t header_bytes = 0;
    for (const auto& [k, v] : bad.out.resp.headers) header_bytes += k.size() + v.size();
    EXPECT_LE(header_bytes, size_t{1} << 20);

    for (Call next : {Call::kGet, Call::kHead, Call::kList}) {
      CallResult good = Do(c, next, "next" + std::to_string(static_cast<int>(next)));
      EXPECT_TRUE(OwnReply(good, next, "next" + std::to_string(static_cast<int>(next))));
    }
    client.reset();
    pool.Release(cfg, true);
    peer.Stop();
  }
  EXPECT_EQ(OpenFds(), fds_before) << "a descriptor outlived the client and the peer";
}

// Every misbehaviour ends in its error (or its right result) within the time-out; the same pool
// then carries a well-behaved request to its own reply; nothing stays open after the client.
TEST(HostilePeerTest, EachMisbehaviourEndsInABoundedErrorAndThePoolStaysUsable) {
  const size_t fds_before = OpenFds();
  for (const Misbehaviour& m : Table()) RunMisbehaviour(m, fds_before);
}

// A success whose framing is broken (cut inside its head, or a length no number of 64 bits holds)
// is an error, not a short object.
TEST(HostilePeerTest, BrokenFramingOfASuccessIsAnError) {
  const size_t fds_before = OpenFds();
  for (const Misbehaviour& m : SuccessFromBrokenFraming()) RunMisbehaviour(m, fds_before);
}

// A redirect is never followed: neither the place it names nor another port gets a request.
TEST(HostilePeerTest, RedirectElsewhereIsNotFollowed) {
  RawHttpPeer elsewhere([](const RawRequest& req) { return Good(req); });
  RawHttpPeer peer([&](const RawRequest& req) {
    RawReply r;
    r.bytes = "HTTP/1.1 302 Found\r\nLocation: http://" + elsewhere.endpoint() + req.target +
              "\r\nContent-Length: 0\r\n\r\n";
    return r;
  });
  AwsS3ClientPool pool(OneConnection());
  S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 32);
  auto client = pool.Reference(cfg, true);
  for (Call call : {Call::kGet, Call::kPut, Call::kDelete, Call::kHead}) {
    CallResult r = Do(*client->manager(0)->client, call, "k");
    EXPECT_FALSE(r.out.ok);
    EXPECT_EQ(r.out.error.name, "HTTP302");
    EXPECT_FALSE(r.out.error.retryable);
  }
  EXPECT_EQ(peer.count(), 4u);
  EXPECT_EQ(elsewhere.count(), 0u);
  client.reset();
  pool.Release(cfg, true);
}

// A store that answers SlowDown forever: the server's own request path (the retry loop over the
// bucket's endpoints) gives up after a bounded number of attempts with the store's error.
TEST(HostilePeerTest, SlowDownForeverEndsAfterBoundedAttempts) {
  RawHttpPeer peer([](const RawRequest&) {
    RawReply r;
    r.bytes = Reply(503, "<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>");
    return r;
  });
  AwsS3ClientPool pool(OneConnection());
  S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(
      peer.endpoint() + "," + peer.endpoint() + "," + peer.endpoint(), 33);
  auto io = CreateS3IO(0, &pool);
  io->InitForOsd(0, 0, cfg, nullptr);
  struct Op {
    const char* name;
    std::function<Status()> run;
  } ops[] = {
      {"head", [&] {
         Context ctx;
         ctx.key = "k";
         return io->HeadObject(ctx, false);
       }},
      {"delete", [&] {
         Context ctx;
         ctx.key = "k";
         return io->DelObject(ctx);
       }},
      {"list", [&] {
         ListObjectsContext lc;
         lc.bcfg = cfg;
         lc.prefix = "p";
         lc.batch = 10;
         return io->ListObjects(lc);
       }},
  };
  for (const Op& op : ops) {
    const size_t before = peer.count();
    auto pending = std::async(std::launch::async, op.run);
    const bool bounded = pending.wait_for(kHangBound) == std::future_status::ready;
    if (!bounded) peer.Stop();
    Status st = pending.get();
    ASSERT_TRUE(bounded) << op.name;
    EXPECT_FALSE(st.ok()) << op.name;
    // Once every endpoint is down, a request gets one more try on the cursor's endpoint.
    EXPECT_LE(peer.count() - before, 4u) << op.name;
    EXPECT_GE(peer.count() - before, 1u) << op.name;
  }
}

// A download of a range inside the object gets fewer bytes than it asked for in a 2xx: the
// server's own download paths must not call that a success (the buffer's tail, or the file's,
// would hold bytes nobody sent).
TEST(HostilePeerTest, DownloadShorterThanItsRangeIsAnError) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  } cases[] = {
      {"whole range", "HTTP/1.1 206 Partial\r\nETag: \"e\"\r\nContent-Range: bytes 0-9/100\r\n"
                      "Content-Length: 10\r\n\r\n0123456789", true},
      {"4 of the 10 bytes, framed as 4", "HTTP/1.1 206 Partial\r\nETag: \"e\"\r\nContent-Range: bytes 0-9/100\r\n"
                                         "Content-Length: 4\r\n\r\n0123", false},
      {"4 bytes, no framing, then close", "HTTP/1.1 206 Partial\r\nETag: \"e\"\r\n\r\n0123", false},
  };
  const std::string dir = ::testing::TempDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpPeer peer([&](const RawRequest&) { return Bytes(c.reply); });
    AwsS3ClientPool pool(OneConnection());
    S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 35);
    auto io = CreateS3IO(0, &pool);
    io->InitForOsd(0, 0, cfg, nullptr);
    Context ctx;
    ctx.key = "k";
    ctx.etag = "e";
    ctx.length = 10;
    char* buf = nullptr;
    Status st = io->GetObjectToBuffer(ctx, &buf);
    EXPECT_EQ(st.ok(), c.ok) << "to a buffer";
    if (c.ok && buf) {
      EXPECT_EQ(std::string(buf, 10), "0123456789");
    }
    std::free(buf);

    ctx.local_path = dir + "/hostile-download";
    std::remove(ctx.local_path.c_str());
    st = io->GetObject(ctx);
    EXPECT_EQ(st.ok(), c.ok) << "to a file";
    std::remove(ctx.local_path.c_str());
  }
}

// Good and bad replies in a seeded order through one pooled connection: every good request gets
// exactly its own reply, every bad one fails, whatever the bad one before it left behind.
TEST(HostilePeerTest, SeededMixOfGoodAndBadRepliesKeepsEveryReplyWithItsRequest) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\n";
  // Quick misbehaviours only: none waits for the time-out.
  const std::vector<std::pair<RawReply, bool>> bad = {
      {Bytes(""), false},
      {Bytes("", RawReply::kReset), false},
      {Bytes(ok_head + "Content-Length: 100\r\n\r\nshort"), false},
      {Bytes("FOO\r\n\r\n"), false},
      {Bytes(ok_head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"), false},
      {Bytes(Reply(503, "<Error><Code>SlowDown</Code><Message>m</Message></Error>"), RawReply::kKeep), false},
      {Bytes(Reply(500, ""), RawReply::kKeep), false},
      // Leftovers on a kept connection: a HEAD's stray body, a second reply nobody asked for.
      {Bytes(ok_head + "Content-Length: 5\r\n\r\nHTTP/", RawReply::kKeep), true},
      {Bytes("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen", RawReply::kKeep),
       true},
  };
  const Call calls[] = {Call::kGet, Call::kHead, Call::kPut, Call::kList, Call::kDelete};
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr int kRequests = 60;
    struct Step {
      Call call;
      int bad;  // -1: good
    };
    std::vector<Step> plan;
    for (int i = 0; i < kRequests; i++) {
      Step s{calls[rng() % 5], rng() % 3 == 0 ? static_cast<int>(rng() % bad.size()) : -1};
      // The leftover replies are only what a HEAD or a 204 may leave.
      if (s.bad >= 0 && bad[s.bad].second) s.call = s.bad == 7 ? Call::kHead : Call::kDelete;
      plan.push_back(s);
    }
    RawHttpPeer peer([&](const RawRequest& req) {
      size_t at = req.target.find("id-");
      int i = at == std::string::npos ? -1 : std::atoi(req.target.c_str() + at + 3);
      if (i < 0 || i >= kRequests || plan[i].bad < 0) return Good(req);
      return bad[plan[i].bad].first;
    });
    AwsS3ClientPool pool(OneConnection());
    S3BucketCfg cfg = testpeers::S3rverProcess::BucketCfgAt(peer.endpoint(), 34);
    auto client = pool.Reference(cfg, true);
    s3http::S3Client& c = *client->manager(0)->client;
    int good_ok = 0;
    for (int i = 0; i < kRequests; i++) {
      const std::string key = "id-" + std::to_string(i) + "-x";
      CallResult r = Do(c, plan[i].call, key);
      if (plan[i].bad < 0) {
        EXPECT_TRUE(OwnReply(r, plan[i].call, key)) << "request " << i;
        good_ok += r.out.ok;
      } else if (bad[plan[i].bad].second) {
        EXPECT_TRUE(r.out.ok) << "request " << i << ": " << r.out.error.name;
      } else {
        EXPECT_FALSE(r.out.ok) << "request " << i << " got a success from a bad reply";
      }
    }
    EXPECT_GT(good_ok, 0);
    client.reset();
    pool.Release(cfg, true);
  }
}

}  // namespace
}  // namespace tiering
