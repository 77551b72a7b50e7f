// Hostile input to the administrative handlers (debug command 1029, configuration get 1088,
// configuration refresh 1090) through the server's own factory and handlers over a seeded store:
// every reply is well formed and bounded, bad input and refused senders change neither the store
// (its files and database records), the sessions nor the configuration, nothing is created
// outside the store, and the credential of the configuration never leaves in the clear.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/Config.h"
#include "common/net/message/AckMsg.h"
#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/DebugMsg.h"
#include "common/net/message/MsgSink.h"
#include "common/net/sock/IncomingPreprocessedMsgWork.h"
#include "common/net/sock/StandardSocket.h"
#include "common/threading/TimerQueue.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/config/RefreshConfigMsgEx.h"
#include "mds/net/handlers/debug/DebugMsgEx.h"
#include "mds/session/SessionStore.h"
#include "tests/common/config/ConfigTestUtil.h"
#include "tests/common/net/sock/MsgServerTestUtil.h"
#include "tests/mds/session/SessionTestSupport.h"
#include "tests/support/ConfigAppDefaults.h"
#include "tests/support/DebugAppDefaults.h"
#include "tests/support/FileSeeder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StoreAppDefaults.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "Zq7SecretPw0rd";
constexpr const char* kMgrIp = "10.250.0.1";
constexpr const char* kStrangerIp = "10.250.0.9";
// Part of every hostile path; its appearance anywhere outside the store means an escape.
constexpr const char* kEscapeMark = "orvuAdminEscape";

IpAddr V4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return IpAddr(a);
}

sockaddr_in V4Sock(const char* text) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9000);
  inet_pton(AF_INET, text, &sa.sin_addr);
  return sa;
}

class AdminTestApp : public msgsrv_test::MsgTestApp,
                     public testsupport::StoreAppDefaults,
                     public testsupport::DebugAppDefaults,
                     public testsupport::ConfigAppDefaults {
 public:
  SessionStore* session_store() override { return plain; }
  SessionStore* mirrored_session_store() override { return mirrored; }
  MetaStore* store_meta_store() override { return seeder != nullptr ? &seeder->store() : nullptr; }
  MetaKV* meta_kv() override { return seeder != nullptr ? &seeder->kv() : nullptr; }
  std::string meta_dir() override { return seeder != nullptr ? seeder->meta_dir() : ""; }
  std::string version_str() override { return "1.0-admin"; }
  bool enable_debug_delete_sessions() override { return delete_enabled; }
  bool quota_enforcement() override { return true; }
  Config* running_config() override { return config; }
  bool IsKnownMgrAddr(const IpAddr& addr) override { return addr == V4(kMgrIp); }
  TimerQueue* GetConfigQueue() override { return config_queue; }
  void DownloadAndApplyDynamicConfig() override { refresh_runs++; }

  SessionStore* plain = nullptr;
  SessionStore* mirrored = nullptr;
  testsupport::FileSeeder* seeder = nullptr;
  Config* config = nullptr;
  TimerQueue* config_queue = nullptr;
  bool delete_enabled = false;
  std::atomic<int> refresh_runs{0};
};

class Sink : public MsgSink {
 public:
  ssize_t Sendto(const void* buf, size_t len, int, const struct sockaddr*, socklen_t) override {
    sent.emplace_back(static_cast<const char*>(buf), len);
    return static_cast<ssize_t>(len);
  }
  std::string ToStr() override { return "udp"; }
  std::vector<std::string> sent;
};

std::string Serialize(const NetMessage& msg, size_t room = 1 << 18) {
  std::string wire(room, '\0');
  bool ok = false;
  const uint32_t len = msg.Serialize(wire.data(), static_cast<uint32_t>(wire.size()), &ok);
  EXPECT_TRUE(ok);
  wire.resize(ok ? len : 0);
  return wire;
}

uint32_t U32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Argument words an administrator would never type: traversal, absolute paths, NUL and control
// bytes, numbers at and beyond their ranges, format directives and 64 KiB strings.
std::vector<std::string> HostileWords() {
  std::vector<std::string> w = {
      "",
      "..",
      "../..",
      "/",
      "/etc/passwd",
      std::string("../../") + kEscapeMark,
      std::string("/tmp/") + kEscapeMark,
      std::string("..%2f..%2f") + kEscapeMark,
      std::string("a\0b", 3),
      std::string("\0", 1),
      "\x01\x02\x1b[31m\x7f",
      "\r\nFAKE LOG LINE",
      "\xff\xfe\xc0\xaf",
      "0",
      "-1",
      "-9223372036854775808",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "99999999999999999999999999999",
      "abc",
      "0x10",
      "1e9",
      "%s%s%n%x",
      "{}{}{:>999999}",
      "inodes",
      "dentries",
      "CURRENT",
      "root",
      std::string(33, 'A'),
      std::string(65536, 'A'),
      []() {
        std::string s;
        for (int i = 0; i < 21846; i++) s += "../";
        return s;
      }(),
  };
  return w;
}

const char* const kCommandWords[] = {
    "listfileappendlocks", "listfileentrylocks", "listfilerangelocks", "listwinfilerangelocks",
    "listopenfiles",       "dumpmetasessions",   "deletemetasessions", "dumpuseddata",
    "refstats",            "cachestats",         "msgqueuestats",      "quotaexceeded",
    "listpools",           "dumpinode",          "socketconn",         "version",
};

struct Reply {
  uint32_t msg_len = 0;
  uint16_t msg_type = 0;
  std::string text;
};

// Everything the commands could change or create: the files under the store's private parent,
// the database records of every family, the saved outcomes of the sessions.
struct StoreSnapshot {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> records;
  std::map<std::string, size_t> outcomes;
  bool operator==(const StoreSnapshot&) const = default;
};

// The keys that differ, so a failure names what changed.
std::string Diff(const StoreSnapshot& a, const StoreSnapshot& b) {
  std::string out;
  auto one = [&out](const char* what, const auto& x, const auto& y) {
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end() || it->second != v) out += std::string(what) + " changed or gone: " + k + "\n";
    }
    for (const auto& [k, v] : y) {
      if (x.find(k) == x.end()) out += std::string(what) + " new: " + k + "\n";
    }
  };
  one("file", a.files, b.files);
  one("record", a.records, b.records);
  one("session", a.outcomes, b.outcomes);
  return out;
}

class AdminInputSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = LoadConfig(config_dir_, {"etcd_user_password=" + std::string(kSecret)});
    app_.config = config_.get();
    app_.factory = &factory_;
    app_.plain = &plain_;
    app_.mirrored = &mirrored_;
    app_.ring.Set({&endpoint_});

    std::string tmpl = ::testing::TempDir() + "adminsafe_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    parent_ = tmpl;
    store_dir_ = parent_ + "/store";
    ASSERT_TRUE(fs::create_directory(store_dir_));
    ASSERT_EQ(testsupport::FileSeeder::MakeTrees(store_dir_), "");
    std::string error;
    seeder_ = testsupport::FileSeeder::Open(store_dir_, 1, 1, &error);
    ASSERT_NE(seeder_, nullptr) << error;
    Thread::SetCurrentApp(&app_);
    app_.seeder = seeder_.get();
    ASSERT_EQ(seeder_->MakeDir({"root", "", "", true}), OrvuErr::OK);
    ASSERT_EQ(seeder_->MakeDir({"D1", "root", "d1", true}), OrvuErr::OK);
    auto [err, entry] = seeder_->MakeFile({"D1", true, "f"});
    ASSERT_EQ(err, OrvuErr::OK);
    file_ = entry;
    AddClientSession(7, {5, 6, 9});
    AddPeerSession((uint64_t{2} << 48) | 3, {1, 2});
  }
  void TearDown() override {
    app_.seeder = nullptr;
    seeder_.reset();
    std::error_code ec;
    if (!parent_.empty()) fs::remove_all(parent_, ec);
  }

  void AddClientSession(uint32_t id, const std::vector<uint64_t>& seqnos) {
    Session* s = mirrored_.RefSession(id, true);
    for (uint64_t n : seqnos) s->AcquireManagedMirroredMsgOutcome(0, n, false);
    mirrored_.UnrefSession(s);
  }
  void AddPeerSession(uint64_t key, const std::vector<uint64_t>& seqnos) {
    Session* s = mirrored_.RefMdsSession(key, true);
    for (uint64_t n : seqnos) s->AcquireManagedMirroredMsgOutcome(0, n, false);
    mirrored_.UnrefSession(s);
  }

  StoreSnapshot Snapshot() {
    StoreSnapshot snap;
    const fs::path db = fs::path(store_dir_) / "meta.db";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(parent_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string rel = fs::relative(p, parent_).string();
      // The database's own files are covered by its records; its info log changes by itself.
      const bool inDb = p.string().rfind(db.string() + "/", 0) == 0;
      if (inDb) {
        if (p.filename().string().rfind("LOG", 0) != 0) snap.files[rel] = "<db file>";
        continue;
      }
      // The store's disk probe: any lookup that misses rewrites it, empty, to tell EIO from ENOENT.
      if (rel == "store/diskcheck") continue;
      snap.files[rel] = it->is_regular_file() ? ReadFile(p) : "<dir>";
    }
    for (int cf = 0; cf < kv::kMdsCfCount; cf++) {
      std::string key;
      bool more = true;
      for (int page = 0; more && page < 1000; page++) {
        LocalKV::KeyValueList out;
        if (seeder_->kv().GetBatch(cf, 1000, key, more, out, "") != OrvuErr::OK) break;
        for (auto& [k, v] : out) snap.records[std::to_string(cf) + "/" + k] = v;
      }
    }
    for (uint32_t id : mirrored_.GetAllSessionIDs()) {
      Session* s = mirrored_.RefSession(id, false);
      if (s == nullptr) continue;
      snap.outcomes["c" + std::to_string(id)] = s->GetOutcomeCount();
      mirrored_.UnrefSession(s);
    }
    for (uint64_t key : mirrored_.GetAllSessionKeys()) {
      Session* s = mirrored_.RefMdsSession(key, false);
      if (s == nullptr) continue;
      snap.outcomes["p" + std::to_string(key)] = s->GetOutcomeCount();
      mirrored_.UnrefSession(s);
    }
    return snap;
  }

  std::map<std::string, std::string> ConfigSnapshot() {
    std::map<std::string, std::string> snap;
    for (const auto& [key, item] : config_->registry()) {
      if (item != nullptr) snap[key] = item->StrVal() + (item->IsChanging() ? " (setting)" : "");
    }
    std::shared_lock lock(config_->cidr_priority_lock);
    snap["cidr_priority"] = config_->cidr_priority;
    return snap;
  }

  // Entries of the temporary directories and of the working directory that carry the mark.
  static std::vector<std::string> EscapedEntries() {
    std::vector<std::string> found;
    for (const std::string& dir : {::testing::TempDir(), std::string("/tmp"), fs::current_path().string(),
                                   fs::current_path().parent_path().string()}) {
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().find(kEscapeMark) != std::string::npos) found.push_back(it->path());
      }
    }
    return found;
  }

  // One debug request from a root unix socket (an administrative sender), as the control worker
  // runs it with a reply buffer of bufLen bytes.
  std::optional<Reply> Debug(const std::string& line, uint32_t bufLen = 1 << 16) {
    const std::string wire = Serialize(DebugMsg(line));
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    if (in->msg_type() == 0) return std::nullopt;
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    std::unique_ptr<StandardSocket> serverOwner(server);
    std::unique_ptr<StandardSocket> clientOwner(client);
    std::vector<char> buf(bufLen);
    NetMessage::RespCtx ctx(server, nullptr, buf.data(), bufLen);
    EXPECT_TRUE(in->Process(ctx));
    return ParseDebugReply(Drain(client->GetFD()));
  }

  static std::string Drain(int fd) {
    std::string got;
    char chunk[8192];
    for (int i = 0; i < 4096; i++) {
      const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  static std::optional<Reply> ParseDebugReply(const std::string& got) {
    if (got.size() < kMsgHeaderLen + 5) return std::nullopt;
    Reply r;
    r.msg_len = U32At(got, 0);
    std::memcpy(&r.msg_type, got.data() + 16, 2);
    const uint32_t n = U32At(got, kMsgHeaderLen);
    EXPECT_EQ(got.size(), kMsgHeaderLen + 4 + size_t{n} + 1);
    EXPECT_EQ(r.msg_len, got.size());
    if (got.size() != kMsgHeaderLen + 4 + size_t{n} + 1) return std::nullopt;
    EXPECT_EQ(got.back(), '\0');
    r.text = got.substr(kMsgHeaderLen + 4, n);
    return r;
  }

  // Checks the shape every debug reply must have; returns its text.
  std::string DebugChecked(const std::string& line, uint32_t bufLen = 1 << 16) {
    std::optional<Reply> r = Debug(line, bufLen);
    const std::string shown = Printable(line);
    EXPECT_TRUE(r.has_value()) << shown;
    if (!r) return "<no reply>";
    EXPECT_EQ(r->msg_type, 1030) << shown;
    EXPECT_EQ(r->msg_len, r->text.size() + DebugMsgEx::kReplyOverhead) << shown;
    EXPECT_LE(r->msg_len, bufLen) << shown;
    EXPECT_EQ(r->text.find('\0'), std::string::npos) << shown;
    EXPECT_EQ(r->text.find(kSecret), std::string::npos) << shown;
    return r->text;
  }

  static std::string Printable(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size() && i < 120; i++) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "\\x%02x", c);
        out += hex;
      }
    }
    if (s.size() > 120) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
  }

  // One request over a fresh stream pair through the request work, as a listener hands it
  // over; the reply bytes, if any.
  std::string Stream(const std::string& wire, bool* kept = nullptr) {
    StandardSocket* server = nullptr;
    StandardSocket* client = nullptr;
    StandardSocket::CreateSocketPair(AF_UNIX, SOCK_STREAM, 0, {}, &server, &client);
    std::unique_ptr<StandardSocket> clientOwner(client);
    NetMessageHeader header = NetMessageHeader::Parse(wire.data(), wire.size());
    if (wire.size() > kMsgHeaderLen) msgsrv_test::SendAll(client, wire.substr(kMsgHeaderLen));
    {
      IncomingPreprocessedMsgWork work(&app_, server, header);
      std::vector<char> in(1 << 18), out(1 << 18);
      work.Process(in.data(), static_cast<uint32_t>(in.size()), out.data(), static_cast<uint32_t>(out.size()));
    }
    // Process is synchronous: a connection given back is in the pipe already.
    struct pollfd pfd{endpoint_.accepted_sock_pipe()->read_fd(), POLLIN, 0};
    bool back = false;
    if (poll(&pfd, 1, 0) == 1) {
      SockHandoverPipe::Record rec{};
      if (endpoint_.accepted_sock_pipe()->Receive(&rec)) {
        back = true;
        delete rec.sock;
      }
    }
    if (kept != nullptr) *kept = back;
    return Drain(client->GetFD());
  }

  LogCapture log_{kLogCtx};
  ScratchDir config_dir_;
  std::unique_ptr<Config> config_;
  AdminTestApp app_;
  NetMessageFactory factory_;
  msgsrv_test::RecordingEndpoint endpoint_;
  session_test::RecordingFileOps ops_;
  SessionStore plain_{&ops_};
  SessionStore mirrored_{&ops_};
  std::string parent_;
  std::string store_dir_;
  std::unique_ptr<testsupport::FileSeeder> seeder_;
  EntryInfo file_;
};

// Every command word with a hostile word in each argument position, and unknown words built
// from them: read-only commands with such input answer a bounded, well-formed error or result
// and leave the store, the sessions and the configuration as they were.
TEST_F(AdminInputSafetyTest, HostileDebugArgumentsChangeNothingAndStayBounded) {
  const StoreSnapshot before = Snapshot();
  const auto configBefore = ConfigSnapshot();
  const std::vector<std::string> words = HostileWords();
  for (const char* cmd : kCommandWords) {
    for (const std::string& w : words) {
      // The 64 KiB words once per command: each costs a 64 KiB log line under the sanitizers.
      for (int pos = 0; pos < (w.size() > 1000 ? 1 : 3); pos++) {
        std::string line = cmd;
        for (int i = 0; i <= pos; i++) line += " " + (i == pos ? w : std::string(i == 0 ? "D1" : file_.entry_id));
        const std::string text = DebugChecked(line);
        const std::string_view c(cmd);
        // Ids that cannot name an inode are answered as not found, never looked up on disk.
        if (c == "dumpinode" && pos == 0 && w != "root" && !w.empty() && w[0] != '\0') {
          const std::string id = w.substr(0, std::min(w.find('\0'), w.find(' ')));
          EXPECT_EQ(text, ("Cant find dir " + id).substr(0, (1 << 16) - DebugMsgEx::kReplyOverhead))
              << Printable(line);
        }
        if (c.rfind("list", 0) == 0 && c.find("locks") != std::string_view::npos && pos == 0 && !w.empty() &&
            w != "root") {
          // With no entry id after it the missing id is named first.
          EXPECT_TRUE(text == "Invalid or missing entryID" || text.rfind("Dir not found: ", 0) == 0)
              << Printable(line) << " -> " << Printable(text);
        }
      }
    }
  }
  for (const std::string& w : words) {
    const std::string text = DebugChecked(w + " version");
    if (w != "version") {
      const std::string word = w.substr(0, std::min(w.find('\0'), w.find(' ')));
      EXPECT_EQ(text, ("Unknown op " + word).substr(0, (1 << 16) - DebugMsgEx::kReplyOverhead))
          << Printable(w);
    }
  }
  EXPECT_EQ(Diff(before, Snapshot()), "");
  EXPECT_EQ(ConfigSnapshot(), configBefore);
  EXPECT_TRUE(EscapedEntries().empty());
  EXPECT_EQ(log_.Read().find(kSecret), std::string::npos);
}

// Lines of random words, bytes and lengths (seeded, so a failure replays), in small reply
// buffers: the reply is always there, always fits, and nothing changes.
TEST_F(AdminInputSafetyTest, RandomDebugLinesInSmallBuffers) {
  const StoreSnapshot before = Snapshot();
  const auto configBefore = ConfigSnapshot();
  const std::vector<std::string> words = HostileWords();
  const uint32_t seed = 20270104;
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 400; round++) {
    std::string line;
    const size_t nWords = pick(6);
    for (size_t i = 0; i <= nWords; i++) {
      if (i > 0) line += pick(4) == 0 ? "  " : " ";
      switch (pick(4)) {
        case 0: line += kCommandWords[pick(std::size(kCommandWords))]; break;
        case 1: line += words[pick(words.size())]; break;
        case 2: {
          const size_t len = pick(64);
          for (size_t k = 0; k < len; k++) line += static_cast<char>(pick(256));
          break;
        }
        default: line += std::to_string(rng()) + std::to_string(rng()); break;
      }
    }
    const uint32_t bufLen = round % 3 == 0 ? 64 : (round % 3 == 1 ? 1024 : (1 << 16));
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    DebugChecked(line, bufLen);
  }
  EXPECT_EQ(Diff(before, Snapshot()), "");
  EXPECT_EQ(ConfigSnapshot(), configBefore);
  EXPECT_TRUE(EscapedEntries().empty());
}

// With deletion enabled, words that name no session (by id, key or kind) remove nothing and say
// which id was not found.
TEST_F(AdminInputSafetyTest, DeleteSessionsWithHostileIdsRemovesNothing) {
  app_.delete_enabled = true;
  const StoreSnapshot before = Snapshot();
  for (const std::string& w : HostileWords()) {
    const std::string shown = Printable(w);
    // Client id and peer key words that read as ids no session has; sequence number below all.
    std::string text = DebugChecked("deletemetasessions client " + w + " 1");
    EXPECT_NE(text.find("delete sessions failed, because client_id="), std::string::npos) << shown;
    text = DebugChecked("deletemetasessions " + w + " " + w + " " + w + " 1");
    if (w != "client") {
      EXPECT_NE(text.find("not exist"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(Diff(before, Snapshot()), "");
}

// A reply that would be large (many sessions) is cut to the buffer, not dropped or overrun.
TEST_F(AdminInputSafetyTest, ManySessionsGiveABoundedReply) {
  for (uint32_t id = 100; id < 400; id++) AddClientSession(id, {1});
  for (uint32_t bufLen : {46u, 512u, 4096u}) {
    for (const char* line : {"dumpmetasessions client", "listopenfiles", "dumpmetasessions"}) {
      const std::string text = DebugChecked(line, bufLen);
      EXPECT_EQ(text.size(), std::min<size_t>(bufLen - DebugMsgEx::kReplyOverhead, text.size())) << line;
    }
  }
  const std::string full = DebugChecked("dumpmetasessions client", 1 << 20);
  EXPECT_EQ(full.rfind("client_sessions_count: 301\n", 0), 0u) << Printable(full);
}

// Non-administrative senders get "Permission denied" and change nothing, even for the one
// command that changes state; a known management node is served.
TEST_F(AdminInputSafetyTest, DebugFromUnauthorisedSendersIsRefused) {
  app_.delete_enabled = true;
  const std::string line = "deletemetasessions client 7 100";
  const std::string wire = Serialize(DebugMsg(line));
  const StoreSnapshot before = Snapshot();

  const sockaddr_in stranger = V4Sock(kStrangerIp);
  sockaddr_un unixFrom{};
  unixFrom.sun_family = AF_UNIX;
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.250.0.9", &mapped.sin6_addr);
  struct Case {
    const char* name;
    const sockaddr* from;
  };
  const Case cases[] = {
      {"datagram without a source", nullptr},
      {"datagram from a stranger", reinterpret_cast<const sockaddr*>(&stranger)},
      {"datagram from a mapped stranger", reinterpret_cast<const sockaddr*>(&mapped)},
      {"datagram from a unix address", reinterpret_cast<const sockaddr*>(&unixFrom)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    Sink sink;
    char buf[4096];
    NetMessage::RespCtx ctx(&sink, c.from, buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
    ASSERT_EQ(sink.sent.size(), 1u) << c.name;
    const std::optional<Reply> r = ParseDebugReply(sink.sent[0]);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->text, "Permission denied") << c.name;
    EXPECT_EQ(Diff(before, Snapshot()), "") << c.name;
  }

  // A local unix connection of an unprivileged user: its credentials are taken at connect. Only
  // root can become that user (the child would never connect otherwise).
  if (geteuid() != 0) GTEST_SKIP() << "the unprivileged-user sender needs root";
  const std::string name = std::string("orvu-admin-") + std::to_string(getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: no file, no permissions
  const socklen_t addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), addrLen), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int c = socket(AF_UNIX, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) _exit(3);
    char b[256];
    for (int i = 0; i < 100000; i++) {  // until the parent closes
      if (read(c, b, sizeof(b)) <= 0) break;
    }
    _exit(0);
  }
  const int afd = accept(lfd, nullptr, nullptr);
  close(lfd);
  ASSERT_GE(afd, 0);
  {
    StandardSocket conn(afd, AF_UNIX, IpAddr(), "unix-user", {});
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    char buf[4096];
    NetMessage::RespCtx ctx(&conn, nullptr, buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Diff(before, Snapshot()), "") << "unprivileged unix user";
  EXPECT_GE(log_.Count("DebugMsg"), 5u) << log_.Read();

  // The known management node is obeyed: the refusals above were the sender's doing.
  const sockaddr_in mgr = V4Sock(kMgrIp);
  std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
  Sink sink;
  char buf[4096];
  NetMessage::RespCtx ctx(&sink, reinterpret_cast<const sockaddr*>(&mgr), buf, sizeof(buf));
  EXPECT_TRUE(in->Process(ctx));
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(ParseDebugReply(sink.sent[0])->text, "delete sessions successfully\n");
  EXPECT_NE(Snapshot(), before);
}

// Configuration gets with hostile keys, operations and values over the request path: a reply is
// a well-formed DontExist or a value, the credential only ever as its mask, nothing changes.
TEST_F(AdminInputSafetyTest, ConfigGetsWithHostileKeysChangeNothingAndHideTheCredential) {
  const auto configBefore = ConfigSnapshot();
  std::vector<std::string> keys = HostileWords();
  for (const char* k : {"etcd_user_password", "ETCD_USER_PASSWORD", " etcd_user_password", "etcd_user_password ",
                        "etcd_user_password\n", "etcd_user_password\t", "etcd_user_passwor", "etcd_user_password2",
                        "conn_auth_file", "cidr_priority", "gc_work_pause", "log_level", "nr_workers"}) {
    keys.emplace_back(k);
  }
  keys.push_back(std::string("etcd_user_password\0", 19));
  keys.push_back(std::string("etcd_user_password\0x", 20));
  const uint32_t ops[] = {0, 1, 2, 0x7fffffff, 0xffffffff};
  for (const std::string& key : keys) {
    for (uint32_t op : ops) {
      ConfigMsg req;
      req.op = op;
      req.key = key;
      req.value = op == 0 ? std::string() : std::string(4096, '9');
      req.node_type = static_cast<NodeType>(op);
      req.node_id = op;
      const std::string wire = Serialize(req);
      ASSERT_FALSE(wire.empty());
      const std::string got = Stream(wire);
      const std::string shown = Printable(key) + " op " + std::to_string(op);
      EXPECT_EQ(got.find(kSecret), std::string::npos) << shown;
      if (op != 0) {
        EXPECT_TRUE(got.empty()) << shown;
        continue;
      }
      ASSERT_GE(got.size(), kMsgHeaderLen + 4) << shown;
      NetMessageHeader h = NetMessageHeader::Parse(got.data(), kMsgHeaderLen);
      EXPECT_EQ(h.msg_type, ConfigRespMsg::kMsgType) << shown;
      ASSERT_EQ(h.msg_len, got.size()) << shown;
      ConfigRespMsg resp;
      resp.header() = h;
      ASSERT_TRUE(resp.DecodePayload(got.data() + kMsgHeaderLen, got.size() - kMsgHeaderLen)) << shown;
      auto item = config_->registry().find(key);
      const bool known = key == "cidr_priority" || (item != config_->registry().end() && item->second != nullptr);
      if (!known) {
        EXPECT_EQ(resp.result, OrvuErr::DontExist) << shown;
        EXPECT_TRUE(resp.item_info.empty()) << shown;
        continue;
      }
      EXPECT_EQ(resp.result, OrvuErr::OK) << shown;
      if (key == "etcd_user_password") {
        EXPECT_EQ(resp.item_info[ConfigRespMsg::kConfigInfoValue], cfg::kCredentialMask);
      }
    }
  }
  EXPECT_EQ(ConfigSnapshot(), configBefore);
  EXPECT_EQ(config_->etcd_user_password.StrVal(), kSecret);  // the secret is set, only hidden
  const std::string logText = log_.Read();
  EXPECT_EQ(logText.find(kSecret), std::string::npos);
  // A key with a line break cannot forge a log line of its own.
  EXPECT_EQ(logText.find("\nFAKE LOG LINE"), std::string::npos);
}

// Random corruption of a valid get (flipped bytes, cut lengths): the request is refused or
// answered in form, and nothing changes or leaks.
TEST_F(AdminInputSafetyTest, CorruptedConfigRequestsAreRefusedOrAnsweredInForm) {
  const auto configBefore = ConfigSnapshot();
  ConfigMsg req;
  req.key = "etcd_user_password";
  const std::string good = Serialize(req);
  const uint32_t seed = 1088;
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; round++) {
    std::string wire = good;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; i++) {
      // Leave the length word alone half the time, so most rounds reach the payload decoder.
      const size_t at = (rng() % 2 == 0 ? 4 : 0) + rng() % (wire.size() - 4);
      wire[at] = static_cast<char>(rng());
    }
    if (rng() % 5 == 0) wire.resize(kMsgHeaderLen + rng() % (wire.size() - kMsgHeaderLen + 1));
    const uint32_t stated = U32At(wire, 0);
    // A stated length beyond what is sent would only wait for the rest.
    if (stated > wire.size() || stated < kMsgHeaderLen) continue;
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    const std::string got = Stream(wire.substr(0, stated));
    EXPECT_EQ(got.find(kSecret), std::string::npos);
    if (got.empty()) continue;
    ASSERT_GE(got.size(), kMsgHeaderLen);
    NetMessageHeader h = NetMessageHeader::Parse(got.data(), kMsgHeaderLen);
    EXPECT_EQ(h.msg_len, got.size());
  }
  EXPECT_EQ(ConfigSnapshot(), configBefore);
  EXPECT_EQ(log_.Read().find(kSecret), std::string::npos);
}

// Refresh requests from senders that are not a known management node queue nothing and get no
// acknowledgement; hostile ack ids from the node itself get a bounded acknowledgement.
TEST_F(AdminInputSafetyTest, RefreshFromStrangersQueuesNothingAndAckIdsStayBounded) {
  TimerQueue queue(1, 1);
  app_.config_queue = &queue;
  const auto configBefore = ConfigSnapshot();
  const sockaddr_in stranger = V4Sock(kStrangerIp);
  const sockaddr_in mgr = V4Sock(kMgrIp);
  RefreshConfigMsg req;
  req.SetAckId("abc");
  const std::string wire = Serialize(req);
  for (const sockaddr* from : {static_cast<const sockaddr*>(nullptr), reinterpret_cast<const sockaddr*>(&stranger)}) {
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(wire.data(), wire.size());
    Sink sink;
    char buf[4096];
    NetMessage::RespCtx ctx(&sink, from, buf, sizeof(buf));
    EXPECT_TRUE(in->Process(ctx));
    EXPECT_TRUE(sink.sent.empty());
    EXPECT_FALSE(RefreshConfigMsgEx::RefreshPending());
  }
  // Over a root unix stream, which is an administrator but no management node.
  bool kept = false;
  EXPECT_TRUE(Stream(wire, &kept).empty());
  EXPECT_FALSE(RefreshConfigMsgEx::RefreshPending());
  EXPECT_EQ(app_.refresh_runs.load(), 0);

  for (const std::string& id : HostileWords()) {
    RefreshConfigMsg hostile;
    hostile.SetAckId(id);
    const std::string w = Serialize(hostile);
    std::unique_ptr<NetMessage> in = factory_.CreateMessage(w.data(), w.size());
    if (in->msg_type() == 0) continue;
    Sink sink;
    std::vector<char> buf(4096);
    NetMessage::RespCtx ctx(&sink, reinterpret_cast<const sockaddr*>(&mgr), buf.data(), 4096);
    EXPECT_TRUE(in->Process(ctx));
    ASSERT_LE(sink.sent.size(), 1u);
    if (!sink.sent.empty()) {
      EXPECT_LE(sink.sent[0].size(), 4096u);
      EXPECT_EQ(U32At(sink.sent[0], 0), sink.sent[0].size());
    }
  }
  for (int i = 0; i < 5000 && RefreshConfigMsgEx::RefreshPending(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue.TerminateSelf();
  queue.Join();
  EXPECT_GE(app_.refresh_runs.load(), 1);
  EXPECT_EQ(ConfigSnapshot(), configBefore);
}

}  // namespace
