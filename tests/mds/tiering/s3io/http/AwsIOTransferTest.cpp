// Transfers and joint multipart uploads of AwsIO against a local s3rver behind the recording
// proxy, through the production pool, clients and transfer managers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/StringTk.h"
#include "mds/tiering/s3io/AwsIO.h"
#include "mds/tiering/s3io/AwsS3ClientPool.h"
#include "mds/tiering/s3io/TransferManager.h"
#include "mds/tiering/s3io/http/S3Client.h"
#include "tests/peers/S3RecordingProxy.h"
#include "tests/peers/S3rverProcess.h"
#include "tests/support/LogCapture.h"

// A part buffer that cannot be had must be the transfer's error, not a sanitizer abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace tiering {
namespace {

using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::S3RecordingProxy;
using testpeers::S3rverProcess;
using Verdict = testpeers::S3RecordingProxy::Verdict;

// The largest size sent as one request. An upload of exactly 4096 bytes is a single PUT and 4097
// bytes goes in parts; for downloads the range length or the size hint is compared in the same
// way.
constexpr uint64_t kLimit = 4096;
// Part size of multipart transfers. With it, 4097 bytes become five parts: four of 1024 bytes and
// a last one of a single byte.
constexpr uint64_t kBuffer = 1024;

// Returns the digest as bare hex, the form in which the I/O layer reports an ETag. Checks against
// a raw header or a joint part's ETag must add the double quotes themselves.
std::string Md5(const std::string& s) {
  std::string hex;
  StringTk::GetMD5(hex, s.data(), s.size());
  return hex;
}

// Printable, so the s3rver helper stores it byte for byte; seeded, so parts differ.
std::string Data(size_t n, unsigned seed) {
  // Holds 62 characters plus the closing NUL, so the modulus below has to stay 62 unless this
  // string changes with it.
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(n, '\0');
  // A linear congruential generator on unsigned 32-bit arithmetic, where wrapping is well defined.
  // The same size and seed give the same bytes again, so a test can rebuild the expected content
  // instead of keeping it, and a seed of 0 still starts from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes the character from the upper half of the state, because the low bits of such a
    // generator repeat after very short periods.
    c = kAlphabet[(x >> 16) % 62];
  }
  return s;
}

// The host argument may be a comma-separated list, as the two-host test uses it. The id shows up
// in log lines that tests match, such as "bid=7" and "s3=7:ec/e", so changing the default breaks
// those checks.
S3BucketCfg Bucket(const std::string& hosts, uint32_t id = 7) {
  return S3rverProcess::BucketCfgAt(hosts, id);
}

// Fixture in which requests of io_ pass through a client of pool_ to the proxy, which records them
// and forwards them to the server. Setup follows that chain from its far end, since each stage
// needs the endpoint or pointer of the one before. Members are destroyed in reverse order, so io_
// goes before the pool it points to, and the pool before the proxy and the server.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!S3rverProcess::Available(&why)) {
      // With CI set in the environment a missing s3rver is a failure, so a broken build machine
      // cannot pass by skipping; elsewhere the test is skipped. Both macros return from SetUp at
      // once and leave the members below empty.
      if (std::getenv("CI")) FAIL() << why;
      GTEST_SKIP() << why;
    }
    server_ = std::make_unique<S3rverProcess>(S3rverProcess::Options{false, {"bkt"}});
    proxy_ = std::make_unique<S3RecordingProxy>(server_->path_endpoint());
    pool_ = MakePool();
    io_ = Io(pool_.get(), Bucket(proxy_->endpoint()));
    // The process id and the test name keep the directories of test processes running side by side
    // apart.
    dir_ = std::filesystem::temp_directory_path() / ("orvu-transfer-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The assignment inside the call below hands over this local copy, not a reference to the
    // configuration held by the object being set up. The reset matters because a test's predicate
    // may capture locals of its body by reference, and those are gone by now. TearDown also runs
    // after a skipped or failed SetUp, hence the null check.
    S3BucketCfg cfg;
    // The abort predicate is process-wide: leave one that never aborts.
    if (io_) io_->InitForOsd(0, 0, cfg = io_->bucket_cfg(), [](uint16_t, uint16_t, bool) { return false; });
    // The error_code overload does not throw, so a cleanup problem cannot end the run. An empty
    // dir_ means SetUp returned before it chose a directory.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Builds a pool with small limits, so a few kilobytes are enough to reach the multipart path,
  // and with two hooks that report back to the fixture. The hooks capture this, so such a pool
  // must not outlive the test object.
  std::unique_ptr<AwsS3ClientPool> MakePool() {
    AwsS3ClientPool::Settings s;
    s.sfile_size = kLimit;
    s.multi_buffer_size = kBuffer;
    s.multi_executor_nr = 3;
    s.client_request_timeout_ms = 5000;
    // Replaces the wait before a restart: the delay is recorded and nobody sleeps, so tests can
    // check the back-off without spending the time. The lock is needed because transfers on
    // different threads may pause at once.
    s.extra.pause = [this](std::chrono::milliseconds ms) {
      std::lock_guard<std::mutex> guard(pause_lock_);
      pauses_.push_back(ms.count());
    };
    // Stands in for the open that follows a download. It counts each call, including those it
    // makes fail, and sets errno directly before returning -1 so that the caller reads the chosen
    // error.
    s.extra.reopen = [this](const char* path, int flags) -> int {
      reopens_++;
      if (reopen_errno_ != 0) {
        errno = reopen_errno_;
        return -1;
      }
      return open(path, flags);
    };
    return std::make_unique<AwsS3ClientPool>(s);
  }
  // The pool is passed as a plain pointer that its unique_ptr still owns, so the pool has to live
  // at least as long as the I/O object is used. The configuration is written afterwards through
  // the mutable reference.
  static std::shared_ptr<S3IO> Io(AwsS3ClientPool* pool, const S3BucketCfg& cfg) {
    auto io = CreateS3IO(cfg.type, pool);
    io->bucket_cfg() = cfg;
    return io;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string WriteFile(const std::string& name, const std::string& data) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned. A file of the same name is replaced.
    std::ofstream(Path(name), std::ios::binary) << data;
    return Path(name);
  }
  // A file that does not exist also reads as an empty string, so a test that cares about the
  // difference must check for existence separately.
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The object as the service holds it, read past the proxy.
  std::string ReadBack(const std::string& key) {
    // A pool of its own with default settings and another bucket id keeps this read away from the
    // limits, hooks and recorded requests of the test. Calling it therefore does not disturb the
    // counts taken at the proxy.
    AwsS3ClientPool direct(AwsS3ClientPool::Settings{});
    auto io = Io(&direct, Bucket(server_->path_endpoint(), 99));
    Context head;
    head.key = key;
    // The bracketed markers cannot be mistaken for content made by Data, which is purely
    // alphanumeric. An empty object returns early because a length of 0 with a null slot yields no
    // buffer.
    if (io->HeadObject(head, false).code != kStatusOk) return "<missing>";
    if (head.size == 0) return "";
    Context ctx;
    ctx.key = key;
    ctx.length = head.size;
    // This value switches off the comparison with the remote version, so whatever the store holds
    // now is accepted.
    ctx.etag = "ETAG_INVALID";
    // With a null slot the call allocates the buffer and the caller releases it with free. That is
    // also correct after a failure, since free accepts a null pointer.
    char* buf = nullptr;
    Status st = io->GetObjectToBuffer(ctx, &buf);
    std::string out = st.ok() ? std::string(buf, head.size) : "<failed>";
    std::free(buf);
    return out;
  }
  std::vector<int64_t> Pauses() {
    // Copies the list under the lock, so the result stays stable while transfers that are still
    // running add to the original.
    std::lock_guard<std::mutex> guard(pause_lock_);
    return pauses_;
  }

  LogCapture log_{kLogDbg};
  std::unique_ptr<S3rverProcess> server_;
  std::unique_ptr<S3RecordingProxy> proxy_;
  std::unique_ptr<AwsS3ClientPool> pool_;
  std::shared_ptr<S3IO> io_;
  std::filesystem::path dir_;
  std::mutex pause_lock_;
  std::vector<int64_t> pauses_;
  std::atomic<int> reopen_errno_{0};
  std::atomic<int> reopens_{0};
};

// The limit is inclusive both for the node and for a bucket with its own settings. For the bucket,
// 2000 bytes is one PUT, while 2001 bytes at 700 per part gives 700, 700 and 601. An empty file is
// a plain PUT with content length 0.
TEST_F(TransferTest, PutChoosesSingleUpToTheLimitAndPartsBeyond) {
  struct Case {
    bool bucket_params;
    size_t size;
    size_t parts;  // 0: one plain PUT
    size_t part_size;
  };
  for (const Case& c : std::vector<Case>{{false, kLimit, 0, 0},
                                         {false, kLimit + 1, 5, kBuffer},
                                         {false, 0, 0, 0},
                                         {true, 2000, 0, 0},
                                         {true, 2001, 3, 700}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.bucket_params ? " bucket" : " node"));
    S3BucketCfg cfg = Bucket(proxy_->endpoint(), c.bucket_params ? 8 : 7);
    if (c.bucket_params) {
      // Makes the bucket's own values below count instead of the pool's. Without it, 2001 bytes
      // would be under the node's limit of 4096 and go out as a single PUT.
      cfg.is_valid = true;
      cfg.sfile_size = 2000;
      cfg.sfile_buffer_size = 700;
      cfg.multi_executor_nr = 2;
      cfg.file_executor_nr = 1;
      cfg.client_max_connections = 8;
    }
    auto io = Io(pool_.get(), cfg);
    std::string data = Data(c.size, static_cast<unsigned>(c.size));
    std::string key = "ec/put" + std::to_string(c.size);
    Context ctx;
    ctx.key = key;
    ctx.size = c.size;
    ctx.local_path = WriteFile("f" + std::to_string(c.size), data);
    // The proxy's record grows over the whole test, so the count taken here is used to cut off the
    // requests of earlier cases.
    size_t before = proxy_->count();
    ASSERT_EQ(io->PutObject(ctx).code, kStatusOk) << log_.Read();
    std::vector<HttpPeerRequest> reqs = proxy_->received();
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    if (c.parts == 0) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, "PUT");
      EXPECT_EQ(reqs[0].Header("content-length"), std::to_string(c.size));
      EXPECT_EQ(reqs[0].Header("content-type"), "") << "a single upload sets no type";
      EXPECT_EQ(reqs[0].body_md5, Md5(data));
    } else {
      // The two extra requests are the create at the front and the completion at the back. The
      // parts between them may arrive in any order, since three or two threads send them, so the
      // loop identifies each by its partNumber and not by its position.
      ASSERT_EQ(reqs.size(), c.parts + 2);
      EXPECT_EQ(reqs.front().method + " " + reqs.front().target, "POST /bkt/" + key + "?uploads=");
      EXPECT_EQ(reqs.front().Header("content-type"), "text/plain");
      std::string id = S3RecordingProxy::Query(reqs.back().target, "uploadId");
      EXPECT_FALSE(id.empty());
      std::set<std::string> seen;
      for (size_t i = 1; i <= c.parts; i++) {
        const HttpPeerRequest& part = reqs[i];
        EXPECT_EQ(S3RecordingProxy::Query(part.target, "uploadId"), id);
        size_t n = std::stoul(S3RecordingProxy::Query(part.target, "partNumber"));
        // Part numbers start at 1. In the 2001-byte case part 3 starts at offset 1400, and substr
        // shortens the 700 bytes asked for to the remaining 601.
        size_t off = (n - 1) * c.part_size;
        EXPECT_EQ(part.body_md5, Md5(data.substr(off, c.part_size))) << "part " << n;
        seen.insert(part.body_md5);
      }
      // The parts differ in content, so as many distinct digests as parts shows that none was sent
      // twice in place of another.
      EXPECT_EQ(seen.size(), c.parts);
      EXPECT_EQ(reqs.back().method, "POST");
    }
    // This holds for the multipart cases as well because the test store uses the MD5 of the whole
    // body as the ETag. Amazon S3 builds multipart ETags differently, so the check is tied to this
    // store.
    EXPECT_EQ(ctx.etag, Md5(data)) << "the store's ETag, unquoted";
    EXPECT_EQ(ReadBack(key), data);
  }
  // Each Reference is paired with a Release that takes the same configuration and flag. The client
  // must be held while its executor is inspected.
  std::shared_ptr<AwsS3Client> client = pool_->Reference(Bucket(proxy_->endpoint()), false);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->transfer_executor().started());
  pool_->Release(Bucket(proxy_->endpoint()), false);
}

// Starting threads is put off until a transfer needs them: a HEAD leaves the executor idle and the
// first multipart upload starts it. The client is referenced before any request, so both states
// are read from the same one.
TEST_F(TransferTest, TransferExecutorStartsWithTheFirstTransfer) {
  std::shared_ptr<AwsS3Client> client = pool_->Reference(io_->bucket_cfg(), true);
  Context head;
  head.key = "ec/none";
  // The key does not exist and the result is ignored; what matters is that a request went through
  // this client without starting the executor.
  io_->HeadObject(head, false);
  EXPECT_FALSE(client->transfer_executor().started()) << "plain requests need no transfer threads";
  const TransferManager& tm = *client->manager(0)->transfer_manager;
  EXPECT_EQ(tm.buffer_size(), kBuffer);
  EXPECT_EQ(tm.max_buffers(), 3u) << "part buffers capped at threads x buffer size";

  // Several threads transfer through one I/O object and one pooled client at once.
  std::vector<std::string> data;
  // The results are sized and the data filled before any thread starts, because the threads hold
  // references to these vectors and a later push_back could move the elements under them. The
  // sizes 4097, 4797 and 5497 are all above the single-request limit.
  std::vector<Status> results(3);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 3; i++) data.push_back(Data(kLimit + 1 + i * 700, 20 + i));
  for (unsigned i = 0; i < 3; i++) {
    // The index is captured by value since the loop variable changes while the threads run. Each
    // thread writes just its own slot in results, so no lock is needed before the joins.
    threads.emplace_back([&, i] {
      Context ctx;
      ctx.key = "ec/big" + std::to_string(i);
      ctx.size = data[i].size();
      ctx.local_path = WriteFile("big" + std::to_string(i), data[i]);
      results[i] = io_->PutObject(ctx);
    });
  }
  for (auto& t : threads) t.join();
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_EQ(results[i].code, kStatusOk) << i;
    EXPECT_TRUE(ReadBack("ec/big" + std::to_string(i)) == data[i]) << i;
  }
  EXPECT_TRUE(client->transfer_executor().started());
  // Three concurrent uploads share the three configured threads; the executor does not grow with
  // the number of transfers.
  EXPECT_EQ(client->transfer_executor().thread_count(), 3u);
  pool_->Release(io_->bucket_cfg(), true);

  // A bucket that asks for its own parameters but names no part size keeps the node's.
  S3BucketCfg own = Bucket(proxy_->endpoint(), 9);
  own.is_valid = true;
  own.sfile_size = 10;
  // The cap on buffers follows this thread count, so it becomes 2 here, although the size of each
  // buffer still comes from the node's settings.
  own.multi_executor_nr = 2;
  std::shared_ptr<AwsS3Client> c2 = pool_->Reference(own, true);
  EXPECT_EQ(c2->manager(0)->transfer_manager->buffer_size(), kBuffer);
  EXPECT_EQ(c2->manager(0)->transfer_manager->max_buffers(), 2u);
  pool_->Release(own, true);
}

// Numbers outside 0 to 6 are cast to the enum on purpose: 7 and -1 must give "unknown" and not
// index past a table. The two 16-bit ids are packed as (0xabcd << 16) | 0x1234 and must come out
// of the accessors unchanged.
TEST(TransferNames, StatusTextsAndCallerIds) {
  const std::vector<std::pair<int, std::string>> names = {
      {0, "exact-object-already-exists"}, {1, "not-started"}, {2, "in-progress"}, {3, "canceled"},
      {4, "failed"},  {5, "completed"},   {6, "aborted"},     {7, "unknown"},     {-1, "unknown"}};
  for (const auto& [value, text] : names) EXPECT_EQ(AwsIO::StatusToStr(static_cast<TransferStatus>(value)), text);
  AwsAsyncContext ctx(0x1234, 0xabcd);
  EXPECT_EQ(ctx.ids, 0xabcd1234u) << "first id low, second id high";
  EXPECT_EQ(ctx.first(), 0x1234);
  EXPECT_EQ(ctx.second(), 0xabcd);
}

TEST_F(TransferTest, PutFailuresAndUnreadableFiles) {
  // Refuses the single PUT as well as the create request of a multipart upload, so the same rule
  // drives both failure paths below.
  proxy_->SetRule([](const HttpPeerRequest& req) {
    if (req.method == "PUT" || req.method == "POST") {
      return Verdict::Answer(HttpPeerAction::S3Error(403, "AccessDenied", "denied"));
    }
    return Verdict::Default();
  });
  Context single;
  single.key = "ec/s";
  single.size = 10;
  single.etag = "keep";
  single.local_path = WriteFile("s", Data(10, 1));
  EXPECT_EQ(io_->PutObject(single).code, kStatusS3Request);
  EXPECT_EQ(single.etag, "") << "a failed single upload empties the ETag";
  EXPECT_TRUE(log_.Contains("Failed to upload file. s3_hostname=" + proxy_->endpoint() + ", file=ec/s, err_msg=15"));

  // The copy carries the ETag that the failed single upload has just emptied, which is why it is
  // set to "keep" again before the multipart attempt.
  Context multi = single;
  multi.key = "ec/m";
  multi.size = kLimit + 1;
  multi.etag = "keep";
  multi.local_path = WriteFile("m", Data(kLimit + 1, 2));
  EXPECT_EQ(io_->PutObject(multi).code, kStatusS3Request);
  EXPECT_EQ(multi.etag, "keep") << "a failed multipart upload leaves the ETag";
  EXPECT_TRUE(log_.Contains("Failed to upload file. Will not retry. s3_hostname="));
  EXPECT_EQ(Pauses().size(), 0u) << "a refusal is not retried";

  size_t before = proxy_->count();
  // One size for the single path and one for the multipart path. Each is tried with no file at all
  // and with a file one byte shorter than the context claims, so the shortage has to be noticed
  // before the first request.
  for (uint64_t size : {uint64_t{10}, kLimit + 1}) {
    Context missing;
    missing.key = "ec/x";
    missing.size = size;
    missing.local_path = Path("nope");
    EXPECT_EQ(io_->PutObject(missing).code, kStatusIoError);
    Context shorter = missing;
    shorter.local_path = WriteFile("short", Data(static_cast<size_t>(size - 1), 4));
    EXPECT_EQ(io_->PutObject(shorter).code, kStatusIoError);
  }
  EXPECT_EQ(proxy_->count(), before) << "nothing is sent for a file that cannot be read whole";
}

// Covers how object_offset, file_offset, length and size_hint combine into one Range header and
// one place in the local file.
TEST_F(TransferTest, RangesAndRangesPastTheEnd) {
  std::string object = Data(40, 9);
  server_->PutObject("bkt", "ec/r", object);
  // The file is already longer than the range to be written. The download must fill bytes 5 to 14
  // in place and leave 5 dots before and 15 after, which a truncating open would destroy.
  std::string local = WriteFile("r", std::string(30, '.'));

  Context ranged;
  ranged.key = "ec/r";
  ranged.local_path = local;
  ranged.file_offset = 5;
  ranged.object_offset = 10;
  ranged.length = 10;
  ASSERT_EQ(io_->GetObject(ranged).code, kStatusOk) << log_.Read();
  EXPECT_EQ(proxy_->received().back().Header("range"), "bytes=10-19");
  EXPECT_EQ(ReadFile(local), std::string(5, '.') + object.substr(10, 10) + std::string(15, '.'));
  EXPECT_EQ(reopens_.load(), 1) << "the file is reopened and synced after the download";

  Context tail;
  tail.key = "ec/r";
  tail.local_path = Path("tail");
  tail.object_offset = 10;
  // Length 0 means up to the end of the object, and the hint of 40 is small enough for one
  // request. The header is therefore open-ended, and 30 bytes arrive.
  tail.size_hint = 40;
  ASSERT_EQ(io_->GetObject(tail).code, kStatusOk) << log_.Read();
  EXPECT_EQ(proxy_->received().back().Header("range"), "bytes=10-");
  EXPECT_EQ(ReadFile(tail.local_path), object.substr(10));
  EXPECT_TRUE(log_.Contains("Start to get info=(localf=" + tail.local_path +
                            " s3key=ec/r bid=7 sizehint=40 off=0 len=0 single=true"));

  // Past the end: one request says so and nothing is written, yet the file exists and is synced.
  Context past;
  past.key = "ec/r";
  past.local_path = Path("past");
  past.object_offset = 100;
  past.length = 10;
  int reopened = reopens_.load();
  EXPECT_EQ(io_->GetObject(past).code, kStatusOk) << log_.Read();
  EXPECT_EQ(proxy_->received().back().reply_status, 416);
  EXPECT_EQ(ReadFile(past.local_path), "");
  EXPECT_TRUE(std::filesystem::exists(past.local_path));
  EXPECT_EQ(reopens_.load(), reopened + 1);

  // The same range in parts is an error.
  past.length = kLimit + 1;
  EXPECT_EQ(io_->GetObject(past).code, kStatusBadRange);
  EXPECT_TRUE(log_.Contains("Failed to download file=ec/r from s3_hostname="));

  // A file offset without a length is logged and read to the end from the object offset.
  Context odd;
  odd.key = "ec/r";
  odd.local_path = Path("odd");
  odd.file_offset = 2;
  odd.object_offset = 35;
  EXPECT_EQ(io_->GetObject(odd).code, kStatusOk);
  EXPECT_TRUE(log_.Contains("Unexpected condition"));
  EXPECT_EQ(proxy_->received().back().Header("range"), "bytes=35-");
  // The five remaining bytes are written at file offset 2 of a new file, so the two skipped bytes
  // in front of them read as zeros.
  EXPECT_EQ(ReadFile(odd.local_path), std::string(2, '\0') + object.substr(35));
}

// The version check accepts an object whose current ETag is the expected one, or whose stored
// metadata equals the expected ETag and eid joined together. An empty ETag or ETAG_INVALID turns
// the check off. The same table runs through single, multipart and in-memory downloads.
TEST_F(TransferTest, RemoteChangedCheckSingleMultiAndBuffer) {
  std::string object = Data(3000, 5);
  server_->PutObject("bkt", "ec/c", object, {{"orvu-old-etag-eid", "OLDE7"}});
  std::string now = Md5(object);
  struct Case {
    std::string etag, eid;
    uint8_t expect;
  };
  // "OLD" joined with "E7" gives "OLDE7", the metadata stored with the object, so that case passes
  // although the ETag itself differs. In the first case neither the ETag nor "otherx" matches, so
  // it is reported as changed.
  const std::vector<Case> cases = {{"other", "x", kStatusRemoteChanged},
                                   {"ETAG_INVALID", "x", kStatusOk},
                                   {"", "x", kStatusOk},
                                   {"OLD", "E7", kStatusOk},
                                   {now, "x", kStatusOk}};
  for (int64_t hint : {int64_t{3000}, int64_t{0}, int64_t{-1}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("hint " + std::to_string(hint) + " etag " + c.etag + " eid " + c.eid);
      Context ctx;
      ctx.key = "ec/c";
      ctx.etag = c.etag;
      ctx.eid = c.eid;
      ctx.size_hint = hint;
      ctx.local_path = Path("c");
      // Downloads write into an existing file in place, so content left by the previous case could
      // make the comparison below pass without any write.
      std::filesystem::remove(ctx.local_path);
      size_t before = proxy_->count();
      EXPECT_EQ(io_->GetObject(ctx).code, c.expect) << log_.Read();
      EXPECT_EQ(ReadFile(ctx.local_path), object) << "written whatever the check says";
      std::vector<HttpPeerRequest> reqs = proxy_->received();
      if (hint >= 1) {
        EXPECT_EQ(reqs.size() - before, 1u);
      } else {
        // Size hint 0 or less goes in parts: the head, then ranges of the buffer size.
        ASSERT_EQ(reqs.size() - before, 4u);
        EXPECT_EQ(reqs[before].method, "HEAD");
        std::set<std::string> ranges;
        for (size_t i = before + 1; i < reqs.size(); i++) ranges.insert(reqs[i].Header("range"));
        EXPECT_EQ(ranges, (std::set<std::string>{"bytes=0-1023", "bytes=1024-2047", "bytes=2048-2999"}));
      }

      char* buf = nullptr;
      Context mem = ctx;
      mem.length = 3000;
      mem.size_hint = 0;
      if (hint < 1) mem.length = 0;  // whole object in parts into a caller buffer is unsized: skip
      if (mem.length != 0) {
        EXPECT_EQ(io_->GetObjectToBuffer(mem, &buf).code, c.expect);
        // The buffer is handed over filled even when the status says the object has changed, so
        // the caller has to free it on that path too.
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(buf, 3000), object);
        std::free(buf);
      }
    }
  }
  EXPECT_TRUE(log_.Contains("Failed to get object=ec/c because of remote changed expect_etag=other now_etag=" + now +
                            " now_orvu_meta=OLDE7"));

  // Into memory in parts: the ranges land in the caller's buffer.
  std::vector<char> mine(2500);
  char* slot = mine.data();
  Context parts;
  parts.key = "ec/c";
  parts.object_offset = 100;
  parts.length = 2500;
  parts.etag = "other";
  parts.eid = "x";
  pool_.reset();
  {
    AwsS3ClientPool::Settings s;
    // With limit and part size both 1000, the 2500 bytes are fetched as parts of 1000, 1000 and
    // 500. The first buffer byte corresponds to object byte 100, not to byte 0.
    s.sfile_size = 1000;
    s.multi_buffer_size = 1000;
    s.multi_executor_nr = 2;
    AwsS3ClientPool small(s);
    auto io = Io(&small, Bucket(proxy_->endpoint()));
    EXPECT_EQ(io->GetObjectToBuffer(parts, &slot).code, kStatusRemoteChanged);
    EXPECT_EQ(std::string(mine.data(), 2500), object.substr(100, 2500));
    EXPECT_EQ(slot, mine.data()) << "a given buffer is used, not replaced";
  }
  pool_ = MakePool();
}

// A multipart download reads every range on the condition of the ETag it started with: an
// object rewritten between two parts fails the transfer as changed, never as a good mixed file,
// whether the store refuses the condition itself or ignores it and serves the new version.
TEST_F(TransferTest, AnObjectRewrittenBetweenPartsFailsTheDownload) {
  // Both versions have the same length, so neither a size check nor a short range can reveal the
  // rewrite; just the ETag tells them apart.
  const std::string v1 = Data(3000, 31), v2 = Data(3000, 32);
  for (bool store_ignores : {false, true}) {
    for (bool to_buffer : {false, true}) {
      SCOPED_TRACE(std::string(store_ignores ? "store ignores If-Match (s3rver)" : "store honours If-Match") +
                   (to_buffer ? ", into memory" : ", into a file"));
      // Restores the first version, since the previous round left the second one in the store.
      server_->PutObject("bkt", "ec/mix", v1);
      std::atomic<bool> rewritten{false};
      // s3rver serves a range whatever its If-Match says; a store that honours the condition is
      // played by the proxy, which knows the version it holds after the rewrite.
      const std::string now = "\"" + Md5(v2) + "\"";
      proxy_->SetRule([&](const HttpPeerRequest& req) {
        if (req.method != "GET" || !req.Header("range").starts_with("bytes=0-")) {
          // The first range that does not start at byte 0 triggers the rewrite, and exchange makes
          // sure it happens once. It runs before the condition is judged below, so this very range
          // already meets the new version.
          if (req.method == "GET" && !rewritten.exchange(true)) server_->PutObject("bkt", "ec/mix", v2);
        }
        if (store_ignores || !rewritten.load() || req.method != "GET" || req.Header("if-match") == now) {
          return Verdict::Default();
        }
        return Verdict::Answer(
            HttpPeerAction::S3Error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
      });
      // One transfer thread: the parts go in order, so the rewrite falls between the first two.
      AwsS3ClientPool::Settings one;
      // A limit below the object's 3000 bytes forces parts of 1024, 1024 and 952 also for the
      // in-memory download, which gives an explicit length.
      one.sfile_size = 1000;
      one.multi_buffer_size = kBuffer;
      one.multi_executor_nr = 1;
      one.client_request_timeout_ms = 5000;
      // Waits of this pool are dropped and do not show up in the fixture's list of pauses.
      one.extra.pause = [](std::chrono::milliseconds) {};
      AwsS3ClientPool pool(one);
      auto io = Io(&pool, Bucket(proxy_->endpoint()));
      size_t before = proxy_->count();
      Context ctx;
      ctx.key = "ec/mix";
      ctx.etag = "ETAG_INVALID";  // the caller expects no version: only the transfer's own check holds
      ctx.local_path = Path("mix");
      std::vector<char> mem(3000, 'z');
      char* slot = mem.data();
      Status st;
      if (to_buffer) {
        ctx.length = 3000;
        st = io->GetObjectToBuffer(ctx, &slot);
      } else {
        st = io->GetObject(ctx);
      }
      EXPECT_EQ(st.code, kStatusRemoteChanged) << log_.Read();
      EXPECT_TRUE(rewritten.load());
      std::vector<HttpPeerRequest> reqs = proxy_->received();
      reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
      // The least that must be seen is the HEAD, the first range and the range that meets the new
      // version. Whether a further range still goes out is left open.
      ASSERT_GE(reqs.size(), 3u);
      EXPECT_EQ(reqs[0].method, "HEAD") << "the transfer learns the version it reads first";
      // If-Match carries the ETag in its quoted form, so the bare digest gets its quotes here.
      const std::string start = "\"" + Md5(v1) + "\"";
      for (size_t i = 1; i < reqs.size(); i++) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].Header("if-match"), start) << reqs[i].Header("range");
      }
      if (!store_ignores) {
        // Index 2 is the second range because a single transfer thread sends the parts one after
        // another behind the HEAD.
        EXPECT_EQ(reqs[2].reply_status, 412) << "the store refuses a range of another version";
      }
      // The rule captures locals of this round by reference, so it has to be removed before they
      // go out of scope.
      proxy_->SetRule(nullptr);
    }
  }
  // An object left alone downloads whole under the same conditions.
  server_->PutObject("bkt", "ec/same", v1);
  Context ok;
  ok.key = "ec/same";
  ok.local_path = Path("same");
  ASSERT_EQ(io_->GetObject(ok).code, kStatusOk) << log_.Read();
  EXPECT_EQ(ReadFile(ok.local_path), v1);
}

// A part size no memory can hold (a bucket's own setting) fails the download on the transfer
// thread with its own error; the process and the pool go on.
TEST_F(TransferTest, APartBufferThatCannotBeAllocatedFailsTheTransfer) {
  server_->PutObject("bkt", "ec/huge", Data(3000, 41));
  S3BucketCfg cfg = Bucket(proxy_->endpoint(), 30);
  cfg.is_valid = true;
  cfg.sfile_size = 1000;
  // 2 to the power of 41 is 2199023255552, the number expected in the log line. The limit of 1000
  // makes the 3000-byte object take the multipart path, where the part buffer is needed.
  cfg.sfile_buffer_size = uint64_t{1} << 41;
  cfg.multi_executor_nr = 2;
  auto io = Io(pool_.get(), cfg);
  Context ctx;
  ctx.key = "ec/huge";
  ctx.local_path = Path("huge");
  EXPECT_EQ(io->GetObject(ctx).code, kStatusS3Other) << log_.Read();
  EXPECT_TRUE(log_.Contains("cannot allocate a part buffer of 2199023255552 bytes"));
  EXPECT_TRUE(Pauses().empty()) << "an allocation failure is not retried";
  // The same store through the node's own part size still works.
  Context fine = ctx;
  fine.local_path = Path("fine");
  // io_ uses the same pool as the transfer that failed, so this success shows that the failure
  // left the pool usable.
  ASSERT_EQ(io_->GetObject(fine).code, kStatusOk) << log_.Read();
  EXPECT_EQ(ReadFile(fine.local_path), Data(3000, 41));
}

// Checks who owns the buffer slot when there is nothing to deliver, and that a missing object
// gives the same status for a single request, for parts and for a download to a file.
TEST_F(TransferTest, BufferSlotAndMissingObjects) {
  server_->PutObject("bkt", "ec/b", "0123456789");
  char* slot = nullptr;
  Context zero;
  zero.key = "ec/b";
  zero.size_hint = 10;
  io_->GetObjectToBuffer(zero, &slot);
  EXPECT_EQ(slot, nullptr) << "a null slot with length 0 stays null";

  Context missing;
  missing.key = "ec/none";
  missing.length = 5;
  EXPECT_EQ(io_->GetObjectToBuffer(missing, &slot).code, kStatusS3NotFound);
  // The failed call may have allocated the slot already. It is freed and set to null so that the
  // next call allocates afresh instead of writing to released memory.
  std::free(slot);
  slot = nullptr;
  // 4101 bytes is over the limit, so the missing object is now met on the multipart path.
  missing.length = kLimit + 5;
  EXPECT_EQ(io_->GetObjectToBuffer(missing, &slot).code, kStatusS3NotFound);
  std::free(slot);
  Context file;
  file.key = "ec/none";
  file.local_path = Path("none");
  EXPECT_EQ(io_->GetObject(file).code, kStatusS3NotFound) << "size hint 0: the head finds nothing";
  EXPECT_TRUE(log_.Contains("Aws s3 get err. err=134, file_path=" + file.local_path));
}

TEST_F(TransferTest, LyingStoreIsRefused) {
  server_->PutObject("bkt", "ec/l", Data(3000, 6));
  proxy_->SetRule([](const HttpPeerRequest& req) {
    if (req.method == "HEAD") {
      // The claimed size is 2 to the power of 60. Cut into 1024-byte parts it would need 2 to the
      // power of 50 of them, so the download has to stop at the size and not try to plan the
      // parts.
      return Verdict::Answer(HttpPeerAction::Reply(200, "", {{"Content-Length", "1152921504606846976"}, {"ETag", "\"e\""}}));
    }
    // Every range is answered with more bytes than it asked for.
    if (req.method == "GET") return Verdict::Answer(HttpPeerAction::Reply(206, Data(1500, 1)));
    return Verdict::Default();
  });
  Context whole;
  whole.key = "ec/l";
  whole.local_path = Path("l");
  EXPECT_EQ(io_->GetObject(whole).code, kStatusS3Other) << "a size that cannot be cut into parts";
  Context ranged = whole;
  // An explicit length of 4097 still takes the multipart path, where parts of at most 1024 bytes
  // are answered with 1500. The status differs by target: kStatusS3Other for a file,
  // kStatusS3Request for memory.
  ranged.length = kLimit + 1;
  EXPECT_EQ(io_->GetObject(ranged).code, kStatusS3Other);
  std::vector<char> mine(kLimit + 1, 'z');
  char* slot = mine.data();
  EXPECT_EQ(io_->GetObjectToBuffer(ranged, &slot).code, kStatusS3Request);
  ranged.length = 100;
  EXPECT_EQ(io_->GetObjectToBuffer(ranged, &slot).code, kStatusS3Request);
  // The buffer is not refilled between the two calls, so this also covers the multipart attempt
  // before the 100-byte one. Everything from byte 100 on must still hold the filler.
  EXPECT_EQ(std::string(mine.begin() + 100, mine.end()), std::string(kLimit + 1 - 100, 'z'))
      << "nothing lands past the range";
}

// The transfer itself succeeds and just the reopen hook fails. EIO and EROFS are reported as I/O
// errors of the local disk, while ENOENT and EACCES get the separate reopen status.
TEST_F(TransferTest, FailedReopenAfterTheDownload) {
  server_->PutObject("bkt", "ec/o", "abc");
  for (const auto& [err, expect] : std::vector<std::pair<int, uint8_t>>{
           {EIO, kStatusIoError}, {EROFS, kStatusIoError}, {ENOENT, kStatusReopenFailed}, {EACCES, kStatusReopenFailed}}) {
    reopen_errno_ = err;
    Context ctx;
    ctx.key = "ec/o";
    ctx.size_hint = 3;
    ctx.local_path = Path("o");
    EXPECT_EQ(io_->GetObject(ctx).code, expect) << err;
  }
  EXPECT_TRUE(log_.Contains("Failed to open info=(localf="));
}

// Compares the two retry schemes when no host answers. A plain PUT moves on at once; a multipart
// upload is restarted after a pause, first on the same host and then on another.
TEST_F(TransferTest, TwoFailingHosts) {
  S3RecordingProxy second(server_->path_endpoint());
  auto unavailable = [](const HttpPeerRequest&) {
    return Verdict::Answer(HttpPeerAction::S3Error(503, "ServiceUnavailable", "busy"));
  };
  proxy_->SetRule(unavailable);
  second.SetRule(unavailable);
  S3BucketCfg cfg = Bucket(proxy_->endpoint() + "," + second.endpoint());
  {
    auto io = Io(pool_.get(), cfg);
    Context ctx;
    ctx.key = "ec/plain";
    ctx.size = 10;
    ctx.local_path = WriteFile("p", Data(10, 1));
    // Log lines pile up over the test, so the count before the call is subtracted afterwards.
    size_t lines = log_.Count("Retry index=");
    EXPECT_EQ(io->PutObject(ctx).code, kStatusS3Request);
    EXPECT_EQ(proxy_->count() + second.count(), 3u) << "each active host once, then the last pick";
    EXPECT_EQ(log_.Count("Retry index=") - lines, 2u);
    EXPECT_TRUE(Pauses().empty()) << "plain requests retry at once";
  }
  // A new pool starts with no memory of the hosts that failed in the first half, so the host order
  // expected below does not depend on it. Its pauses still reach the fixture's list through the
  // hooks.
  auto fresh = MakePool();
  auto io = Io(fresh.get(), cfg);
  size_t first = proxy_->count(), other = second.count();
  Context ctx;
  ctx.key = "ec/parts";
  ctx.size = kLimit + 1;
  ctx.local_path = WriteFile("q", Data(kLimit + 1, 2));
  size_t lines = log_.Count("Retry index=");
  EXPECT_EQ(io->PutObject(ctx).code, kStatusS3Request);
  // The first try and a restart on host 1, a restart on host 2, a last one on the final pick.
  EXPECT_EQ(proxy_->count() - first, 3u);
  EXPECT_EQ(second.count() - other, 1u);
  // Four attempts have three gaps between them, each recorded as 1000 ms. That matches the three
  // "Will retry" lines, while "Retry index=" appears for the two later host picks and not for the
  // restart on the first host.
  EXPECT_EQ(Pauses(), (std::vector<int64_t>{1000, 1000, 1000}));
  EXPECT_EQ(log_.Count("Retry index=") - lines, 2u);
  EXPECT_EQ(log_.Count("Failed to upload file. Will retry."), 3u);
  EXPECT_TRUE(log_.Contains("Failed to upload file. Will not retry. s3_hostname="));
}

TEST_F(TransferTest, RestartSendsOnlyTheFailedParts) {
  std::atomic<int> refused{0};
  proxy_->SetRule([&](const HttpPeerRequest& req) {
    // The counter is reached just for part 3 because of the short-circuit, so exactly the first
    // attempt at that part is refused. It is atomic since parts can arrive in parallel.
    if (req.method == "PUT" && S3RecordingProxy::Query(req.target, "partNumber") == "3" && refused++ == 0) {
      return Verdict::Answer(HttpPeerAction::S3Error(503, "SlowDown", "slow"));
    }
    return Verdict::Default();
  });
  // 4196 bytes give five parts, the last with 100 bytes. Part 3 is thus a full part in the middle
  // with others on both sides.
  std::string data = Data(kLimit + 100, 7);
  Context ctx;
  ctx.key = "ec/retry";
  ctx.size = data.size();
  ctx.local_path = WriteFile("retry", data);
  ASSERT_EQ(io_->PutObject(ctx).code, kStatusOk) << log_.Read();
  EXPECT_EQ(Pauses(), (std::vector<int64_t>{1000}));
  EXPECT_EQ(proxy_->Matching("POST", "?uploads").size(), 1u) << "the same upload goes on";
  // The trailing ampersand ends the number in the match, so "partNumber=1&" cannot also match a
  // number such as 10.
  EXPECT_EQ(proxy_->Matching("PUT", "partNumber=3&").size(), 2u);
  EXPECT_EQ(proxy_->Matching("PUT", "partNumber=1&").size(), 1u);
  EXPECT_EQ(ReadBack("ec/retry"), data);
  EXPECT_EQ(ctx.etag, Md5(data));
}

TEST_F(TransferTest, AbortPredicateAbortsTheUpload) {
  S3BucketCfg cfg = io_->bucket_cfg();
  std::atomic<int> asked{0};
  // The ids 5 and 6 given here come back as the predicate's arguments. It answers true for that
  // pair with the flag unset, which asks the running upload to stop.
  io_->InitForOsd(5, 6, cfg, [&](uint16_t first, uint16_t second, bool flag) {
    asked++;
    return first == 5 && second == 6 && !flag;
  });
  Context ctx;
  ctx.key = "ec/abort";
  // 8192 bytes make eight parts on three threads, so there is still work left when the predicate
  // is asked.
  ctx.size = kLimit * 2;
  ctx.local_path = WriteFile("abort", Data(ctx.size, 8));
  EXPECT_EQ(io_->PutObject(ctx).code, kStatusIncomplete);
  EXPECT_GE(asked.load(), 1);
  std::vector<HttpPeerRequest> aborts = proxy_->Matching("DELETE", "uploadId=");
  ASSERT_EQ(aborts.size(), 1u);
  std::string id = S3RecordingProxy::Query(proxy_->Matching("PUT", "partNumber=").front().target, "uploadId");
  EXPECT_EQ(S3RecordingProxy::Query(aborts[0].target, "uploadId"), id);
  EXPECT_TRUE(proxy_->Matching("POST", "uploadId=").empty()) << "an aborted upload is not completed";
  EXPECT_TRUE(log_.Contains("status=aborted"));
}

// Joint uploads.

JointPutContext Joint(const S3BucketCfg& cfg, const std::string& key, const std::string& path,
                      const std::string& id, uint32_t size, uint32_t base, uint16_t step, uint64_t start,
                      uint64_t end) {
  // Describes one uploader's share of a joint upload. The range from start to end excludes the
  // end, and its k-th piece, counted from 0, gets part number base + k * step + 1. Base 4 and step
  // 3 therefore give 5, 8 and so on, and uploaders with bases 0 to step - 1 do not collide.
  JointPutContext j;
  j.bucket_cfg = cfg;
  j.key = key;
  j.local_path = path;
  j.upload_id = id;
  j.part_size = size;
  j.part_base = base;
  j.part_step = step;
  j.start_offset = start;
  j.end_offset = end;
  return j;
}

TEST_F(TransferTest, JointPartsNumberedByBaseAndStep) {
  const S3BucketCfg& cfg = io_->bucket_cfg();
  std::string data = Data(1025, 11);
  std::string path = WriteFile("j", data);
  std::string id = io_->CreateMultipartUploadID(cfg, "ec/j", "OLDE7");
  ASSERT_FALSE(id.empty()) << log_.Read();
  std::vector<HttpPeerRequest> creates = proxy_->Matching("POST", "?uploads");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Header("content-type"), "text/plain");
  EXPECT_EQ(creates[0].Header("x-amz-meta-orvu-old-etag-eid"), "OLDE7");

  // 1025 bytes at 1024 per part leave a second part of one byte, numbered 8 after 5.
  JointPutContext j = Joint(cfg, "ec/j", path, id, 1024, 4, 3, 0, 1025);
  ASSERT_EQ(io_->PutJointObject(j).code, kStatusOk) << log_.Read();
  ASSERT_EQ(j.completed_parts.size(), 2u);
  EXPECT_EQ(j.completed_parts.front().part_number, 5);
  EXPECT_EQ(j.completed_parts.back().part_number, 8);
  EXPECT_EQ(j.completed_parts.front().etag, "\"" + Md5(data.substr(0, 1024)) + "\"") << "kept as sent";
  std::vector<HttpPeerRequest> parts = proxy_->Matching("PUT", "partNumber=");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].Header("content-length"), "1");
  EXPECT_FALSE(parts[1].Header("content-md5").empty());
  EXPECT_EQ(parts[1].reply_status, 200) << "the digest matched";

  // Nothing to upload: nothing sent, nothing appended.
  size_t before = proxy_->count();
  JointPutContext none = Joint(cfg, "ec/j", path, id, 1024, 0, 1, 100, 100);
  EXPECT_EQ(io_->PutJointObject(none).code, kStatusOk);
  // A missing or short file sends nothing either.
  JointPutContext missing = Joint(cfg, "ec/j", Path("nope"), id, 1024, 0, 1, 0, 10);
  EXPECT_EQ(io_->PutJointObject(missing).code, kStatusIoError);
  // The end offset lies one byte beyond the 1025-byte file. The shortage has to be found before
  // sending, or a truncated part would reach the store.
  JointPutContext shorter = Joint(cfg, "ec/j", path, id, 1024, 0, 1, 0, 1026);
  EXPECT_EQ(io_->PutJointObject(shorter).code, kStatusIoError);
  EXPECT_TRUE(none.completed_parts.empty() && missing.completed_parts.empty() && shorter.completed_parts.empty());
  EXPECT_EQ(proxy_->count(), before);

  std::string etag;
  // Completion takes the list by reference and may reorder it, so it works on a copy here and
  // leaves the uploader's own list alone.
  std::list<JointPutCompletedPart> all = j.completed_parts;
  ASSERT_EQ(io_->CompleteMultipartUpload(cfg, "ec/j", id, all, etag, "OLDE7").code, kStatusOk) << log_.Read();
  EXPECT_EQ(etag.find('"'), std::string::npos);
  EXPECT_EQ(ReadBack("ec/j"), data);

  // The recording proxy refuses a part whose digest does not match its body.
  s3http::S3ClientConfig sc;
  sc.endpoint = proxy_->endpoint();
  sc.https = false;
  sc.virtual_hosted = false;
  sc.creds.access = sc.creds.secret = "S3RVER";
  // This client lets the caller supply the digest, so one that does not belong to the body can be
  // sent. The refusal shows that the 200 seen earlier for a part really depended on a matching
  // digest.
  s3http::S3Client raw(sc);
  std::string tag;
  s3http::S3Outcome bad = raw.UploadPart("bkt", "ec/j", id, 1, "abc", "AAAAAAAAAAAAAAAAAAAAAA==", &tag);
  EXPECT_EQ(bad.error.name, "BadDigest");
}

TEST_F(TransferTest, ThreeUploadersCompleteInPartOrder) {
  const S3BucketCfg& cfg = io_->bucket_cfg();
  std::string data = Data(900, 12);
  std::string path = WriteFile("three", data);
  std::string id = io_->CreateMultipartUploadID(cfg, "ec/three", "M");
  ASSERT_FALSE(id.empty());
  std::vector<JointPutContext> jobs;
  // Each uploader has 300 bytes in three pieces of 100 and a step of 3. Uploader 0 gets the
  // numbers 1, 4, 7, uploader 1 gets 2, 5, 8 and uploader 2 gets 3, 6, 9.
  for (uint32_t u = 0; u < 3; u++) jobs.push_back(Joint(cfg, "ec/three", path, id, 100, u, 3, u * 300, (u + 1) * 300));
  std::vector<std::thread> threads;
  std::vector<Status> results(3);
  for (size_t u = 0; u < 3; u++) threads.emplace_back([&, u] { results[u] = io_->PutJointObject(jobs[u]); });
  for (auto& t : threads) t.join();
  std::list<JointPutCompletedPart> all;
  for (size_t u = 0; u < 3; u++) {
    ASSERT_EQ(results[u].code, kStatusOk);
    std::vector<int32_t> numbers;
    for (const auto& p : jobs[u].completed_parts) numbers.push_back(p.part_number);
    EXPECT_EQ(numbers, (std::vector<int32_t>{int32_t(u) + 1, int32_t(u) + 4, int32_t(u) + 7}));
    // Appending uploader by uploader gives 1, 4, 7, 2, 5, 8, 3, 6, 9, so the completion has to
    // sort the list before it writes the request.
    all.insert(all.end(), jobs[u].completed_parts.begin(), jobs[u].completed_parts.end());
  }
  std::string etag;
  ASSERT_EQ(io_->CompleteMultipartUpload(cfg, "ec/three", id, all, etag, "M").code, kStatusOk) << log_.Read();
  std::vector<int32_t> order;
  for (const auto& p : all) order.push_back(p.part_number);
  EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  std::string body = proxy_->Matching("POST", "uploadId=").back().body;
  size_t at = 0;
  for (int n = 1; n <= 9; n++) {
    // Each search starts at the previous hit, so a number placed too early in the body is not
    // found and the test fails. This checks the order of the XML and not just its content.
    size_t next = body.find("<PartNumber>" + std::to_string(n) + "</PartNumber>", at);
    ASSERT_NE(next, std::string::npos) << n << " " << body;
    at = next;
  }
  // Part n holds uploader (n-1)%3's ((n-1)/3)-th hundred bytes.
  std::string expect;
  // Here n counts from 0. For n = 4 the offset is 1 * 300 + 1 * 100 = 400, the second piece of
  // uploader 1. The finished object is therefore an interleaving of the source file and not a copy
  // of it.
  for (int n = 0; n < 9; n++) expect += data.substr(static_cast<size_t>((n % 3) * 300 + (n / 3) * 100), 100);
  EXPECT_EQ(ReadBack("ec/three"), expect);
}

// When the reply to a completion is lost, the retry finds the upload gone. The object under the
// key then decides: if its metadata equals the value passed in, the completion counts as done and
// returns that object's ETag; otherwise it is an error.
TEST_F(TransferTest, CompletionWhoseReplyIsLost) {
  const S3BucketCfg& cfg = io_->bucket_cfg();
  std::string path = WriteFile("lost", Data(300, 13));
  std::atomic<int> completions{0};
  proxy_->SetRule([&](const HttpPeerRequest& req) {
    // The create request has "uploads" and no uploadId, so it passes untouched and does not use up
    // the counter. The first completion is carried out by the store, but its sender sees a broken
    // connection.
    if (req.method == "POST" && !S3RecordingProxy::Query(req.target, "uploadId").empty() && completions++ == 0) {
      return Verdict::ForwardThenReset();
    }
    return Verdict::Default();
  });
  auto upload = [&](const std::string& key, const std::string& meta) {
    std::string id = io_->CreateMultipartUploadID(cfg, key, meta);
    JointPutContext j = Joint(cfg, key, path, id, 100, 0, 1, 0, 300);
    EXPECT_EQ(io_->PutJointObject(j).code, kStatusOk);
    return std::make_pair(id, j.completed_parts);
  };
  auto [id, parts] = upload("ec/lost", "OLDE7");
  std::string etag;
  ASSERT_EQ(io_->CompleteMultipartUpload(cfg, "ec/lost", id, parts, etag, "OLDE7").code, kStatusOk) << log_.Read();
  Context head;
  head.key = "ec/lost";
  ASSERT_EQ(io_->HeadObject(head, false).code, kStatusOk);
  EXPECT_EQ(etag, head.etag) << "the object's ETag, as the head gave it";
  // Two completions carry this id: the one whose reply was lost and the automatic retry that was
  // told the upload no longer exists.
  EXPECT_EQ(proxy_->Matching("POST", "uploadId=" + id).size(), 2u);
  EXPECT_TRUE(log_.Contains("Completed upload key=ec/lost new_etag=" + head.etag));
  // A second completion of the finished upload decides the same way.
  std::string again;
  EXPECT_EQ(io_->CompleteMultipartUpload(cfg, "ec/lost", id, parts, again, "OLDE7").code, kStatusOk);
  EXPECT_EQ(again, head.etag);
  // The object is someone else's: its metadata differs.
  std::string other;
  EXPECT_EQ(io_->CompleteMultipartUpload(cfg, "ec/lost", id, parts, other, "NEWE7").code, kStatusS3Request);
  EXPECT_TRUE(log_.Contains("Failed to complete multipart upload upload_id=" + id +
                            " key=ec/lost err=The specified upload does not exist. old_s3_etag=OLDE7 old_orvu_meta=NEWE7"));
}

TEST_F(TransferTest, CompletionErrorsAbortAndCreateWithEveryEndpointDown) {
  const S3BucketCfg& cfg = io_->bucket_cfg();
  std::string path = WriteFile("e", Data(200, 14));
  std::string id = io_->CreateMultipartUploadID(cfg, "ec/e", "M");
  JointPutContext j = Joint(cfg, "ec/e", path, id, 100, 0, 1, 0, 200);
  ASSERT_EQ(io_->PutJointObject(j).code, kStatusOk);
  proxy_->SetRule([](const HttpPeerRequest& req) {
    if (req.method == "POST" && !S3RecordingProxy::Query(req.target, "uploadId").empty()) {
      HttpPeerAction a = HttpPeerAction::S3Error(500, "InternalError", "We encountered an internal error.");
      // S3 can report a failed completion with status 200 and an error document in the body.
      // Success therefore cannot be read from the status alone.
      a.status = 200;
      return Verdict::Answer(a);
    }
    return Verdict::Default();
  });
  std::string etag = "keep";
  EXPECT_EQ(io_->CompleteMultipartUpload(cfg, "ec/e", id, j.completed_parts, etag, "M").code, kStatusS3Request);
  EXPECT_TRUE(log_.Contains("Failed to complete multipart upload upload_id=" + id +
                            " key=ec/e err=We encountered an internal error."));

  // A part that fails is reported and the parts before it stay.
  proxy_->SetRule([](const HttpPeerRequest& req) {
    if (req.method == "PUT" && S3RecordingProxy::Query(req.target, "partNumber") == "2") {
      return Verdict::Answer(HttpPeerAction::S3Error(403, "AccessDenied", "no"));
    }
    return Verdict::Default();
  });
  // The id is still valid because the proxy answered the completion itself and the store did not
  // see it.
  JointPutContext half = Joint(cfg, "ec/e", path, id, 100, 0, 1, 0, 200);
  EXPECT_EQ(io_->PutJointObject(half).code, kStatusS3Request);
  EXPECT_EQ(half.completed_parts.size(), 1u);
  EXPECT_TRUE(log_.Contains("Failed to put local=" + path + " s3=7:ec/e partno=2 err=no"));
  char buf[100] = {};
  // From memory there is no path and no offset range; the length is taken from the part size, 100
  // bytes here. Base 6 gives part number 7, while the log line prints the base, 6.
  JointPutContext one = Joint(cfg, "ec/e", "", id, 100, 6, 1, 0, 0);
  ASSERT_EQ(io_->PutJointObjectFromBuffer(one, buf).code, kStatusOk);
  ASSERT_EQ(one.completed_parts.size(), 1u);
  EXPECT_EQ(one.completed_parts.front().part_number, 7);
  EXPECT_TRUE(log_.Contains("Finished to put key=ec/e id=" + id + " partno=6 len=100 err="));

  // Without a rule the abort reaches the real store, where the upload is still open.
  proxy_->SetRule(nullptr);
  EXPECT_EQ(io_->AbortMultipartUpload("ec/e", id).code, kStatusOk);
  // The newline right after "err=" pins an empty error text; any message there would break the
  // match.
  EXPECT_TRUE(log_.Contains("Abort upload key=ec/e id=" + id + " err=\n")) << log_.Read();
  EXPECT_FALSE(log_.Contains("Failed to id="));
  ASSERT_EQ(proxy_->Matching("DELETE", "uploadId=" + id).size(), 1u);

  // Every endpoint down: one attempt, and no upload id.
  std::shared_ptr<AwsS3Client> client = pool_->Reference(cfg, true);
  // The bucket has a single endpoint, so marking its manager down leaves none that is up. The
  // create call must still try once and return an empty id instead of giving up unsent or looping.
  client->SetDown(client->manager(0));
  proxy_->SetRule([](const HttpPeerRequest&) {
    return Verdict::Answer(HttpPeerAction::S3Error(503, "ServiceUnavailable", "busy"));
  });
  size_t before = proxy_->count();
  EXPECT_EQ(io_->CreateMultipartUploadID(cfg, "ec/e2", "M"), "");
  EXPECT_EQ(proxy_->count() - before, 1u);
  pool_->Release(cfg, true);
}

}  // namespace
}  // namespace tiering
