// The audit log and the change log against a model, over random steps with fixed seeds, through
// the server's own factory and handlers over a real metadata store (CreateMigrateRig.h's helpers):
// file creation (2005), unlink (2007), rename within a directory (2023), hard link (2071) and
// attribute change of a file and of a directory (2025), each with or without a file event of a
// random type (caller fields or not, types past RENAME, control characters in its paths). Between
// them the "log_audit" setting changes at random (event lists with any separator, another path
// while a file is open, an empty list that closes the file, a refused path), the process restarts
// (a new logger and a new change log, the setting applied again), and a closed audit file loses
// or garbles its tail before it is opened again for appending.
//
// What must hold: every audit line the model expects is in its file exactly once, in order, with
// the node id, event name, result and fields of its request, and no other line is there; records
// before a damaged tail stay as they were, and a record appended after it is whole (it may only
// follow the fragment on the same line, as the file is only ever appended to). The settings
// listing (2191) answers the event list and path in force, whatever bytes follow its header, and
// a reply too large for the worker's buffer is refused in a reply of its own; a cut or
// over-long string in its reply is refused by the decoder. The analysis request (2135) answers
// the root's and each listed directory's counts of the events the handlers queued since the last
// start, by the rules each handler follows (successful changes only, except a rename, which
// queues whatever its result; no unlink of a missing name; no event with the caller bit).
//
// ORVU_AUDIT_MODEL_SEED adds an offset to every seed to explore others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Logger.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/PersistFS.h"
#include "mds/stats/ChangeLog.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/support/StatsAppDefaults.h"

namespace auditmodel {

using testpeers::ClientReply;
using testsupport::FileSeeder;

const char* const kNames[] = {"FLUSH", "TRUNCATE", "SETATTR", "CLOSE_WRITE", "CREATE",  "MKDIR",
                              "MKNOD", "SYMLINK",  "RMDIR",   "UNLINK",      "HARDLINK", "RENAME"};
const std::vector<std::string> kDirIds = {"D1", "D2"};
const std::vector<std::string> kFileNames = {"a", "b", "c", "d", "e"};
constexpr int kSteps = 300;
// The peer text of a request run over the rig's in-process sink.
constexpr const char* kPeer = "test-conn";

std::string DirName(const std::string& id) { return id == "D1" ? "d1" : "d2"; }
EntryInfo DirOf(const std::string& id) { return EntryInfo(1, "root", id, DirName(id), DirEntryType::kDirectory, 0); }

// The application of the rig, with a change log.
class AuditApp : public migraterig::RigApp, public testsupport::StatsAppDefaults {
 public:
  ChangeLog* change_log() override { return change; }
  ChangeLog* change = nullptr;
};

// One audit line as the model expects it: the time is not predicted.
struct Record {
  uint16_t node = 0;
  std::string name;
  std::string body;  // after "event=NAME, ", escaped as the logger writes it
};

// One line of an audit file: an optional fragment left by a damaged tail, then a record (or
// nothing, for a fragment still at the end of the file).
struct Line {
  std::string fragment;
  std::optional<Record> record;
};

// "[mds_id:N] [Mon07 14:03:59.000120034] event=NAME, BODY" with any time of that shape.
bool MatchesRecord(const std::string& text, const Record& r, std::string* why) {
  const std::string head = "[mds_id:" + std::to_string(r.node) + "] [";
  if (text.compare(0, head.size(), head) != 0) {
    *why = "head";
    return false;
  }
  const size_t close = text.find("] event=", head.size());
  if (close == std::string::npos || close < head.size() + 10 || text[close - 10] != '.') {
    *why = "time";
    return false;
  }
  for (size_t i = close - 9; i < close; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      *why = "nanoseconds";
      return false;
    }
  }
  if (text.find(']', head.size()) != close) {
    *why = "time text";
    return false;
  }
  const std::string tail = "] event=" + r.name + ", " + r.body;
  if (text.compare(close, std::string::npos, tail) != 0) {
    *why = "body";
    return false;
  }
  return true;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every run of "/" one "/", no "/" at the end: how the change log matches directories.
std::string Normalised(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

struct Model {
  // The audit setting the logger holds.
  bool open = false;
  std::string events;
  std::string path;
  uint16_t node = 0;
  std::map<std::string, std::vector<Line>> files;
  // Change-log counts since the last start: the root's and the listed directory's.
  std::vector<uint64_t> root = std::vector<uint64_t>(AnalysisInfo::kCounters, 0);
  std::vector<uint64_t> listed = std::vector<uint64_t>(AnalysisInfo::kCounters, 0);
  std::string history;  // the steps since the last start, for a failure's message
  // dir id -> names in it
  std::map<std::string, std::set<std::string>> names = {{"D1", {}}, {"D2", {}}};

  void Audit(const FileEvent& fe, const std::string& raw_body) {
    const char* name = FileEventTypeToStr(fe.EventType());
    if (!open || events.find(name) == std::string::npos) return;
    Record r;
    r.node = node;
    r.name = name;
    r.body = EscapeAuditText(raw_body);
    if (fe.HasCallerFields()) {
      r.body += ", uid=" + EscapeAuditText(fe.uid) + ", gid=" + EscapeAuditText(fe.gid) + ", comm=" +
                EscapeAuditText(fe.comm) + ", pid=" + std::to_string(static_cast<int32_t>(fe.pid));
    }
    std::vector<Line>& lines = files[path];
    if (!lines.empty() && !lines.back().record) {
      lines.back().record = r;  // the file was only appended to: the record follows the fragment
    } else {
      lines.push_back(Line{"", r});
    }
  }
  void Count(const FileEvent& fe, const std::string& listed_dir) {
    history += " [counted " + std::to_string(fe.type_word) + "]";
    if (fe.type_word >= AnalysisInfo::kCounters) return;
    ++root[fe.type_word];
    if ((Normalised(fe.path) + "/").rfind(listed_dir, 0) == 0) ++listed[fe.type_word];
  }
};

class AuditLogRig : public ::testing::Test {
 protected:
  static constexpr const char* kListed = "/d1/";

  void SetUp() override {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, migraterig::kOssNode, migraterig::kOssIp, oss_.port(), 0});
    std::map<uint16_t, uint32_t> nodes;
    std::list<uint16_t> normal;
    for (uint16_t id = 101; id <= 104; ++id) {
      maps_.AddTarget({id, migraterig::kOssNode});
      normal.push_back(id);
      nodes[id] = migraterig::kOssNode;
    }
    maps_.pools.GetPool(1)->osd_layers->SyncLayersFromLists({normal, {}, {}, {}}, nodes);
    std::string tmpl = ::testing::TempDir() + "auditmodel_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(FileSeeder::MakeTrees(dir_), "");
    {
      std::unique_ptr<FileSeeder> seeder = Open();
      ASSERT_NE(seeder, nullptr);
      ASSERT_EQ(seeder->MakeDir({"root", "", ""}), OrvuErr::OK);
      for (const std::string& id : kDirIds) ASSERT_EQ(seeder->MakeDir({id, "root", DirName(id)}), OrvuErr::OK);
    }
    seeder_ = Open();
    ASSERT_NE(seeder_, nullptr);
    app_.kv = &seeder_->kv();
    app_.store = &seeder_->store();
    Thread::SetCurrentApp(&app_);
    audit_dir_ = dir_ + "/audit";
    std::filesystem::create_directories(audit_dir_);
    Restart();
  }
  void TearDown() override {
    Logger::logger_.reset();
    app_.change = nullptr;
    change_.reset();
    seeder_.reset();
    app_.store = nullptr;
    app_.kv = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<FileSeeder> Open() {
    std::string error;
    std::unique_ptr<FileSeeder> seeder = FileSeeder::Open(dir_, 1, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }

  // A new process: a new logger (no audit file open) and a new change log that counts from zero.
  void Restart() {
    app_.change = nullptr;
    change_ = std::make_unique<ChangeLog>(
        [] { return std::optional<std::vector<ListedDir>>(std::vector<ListedDir>{{kListed, 3, 4, 5}}); });
    app_.change = change_.get();
    Logger::logger_.reset();
    Logger::logger_ = std::make_unique<Logger>(1, dir_ + "/process.log");
    model_.node = static_cast<uint16_t>(rng_() % 3 == 0 ? rng_() : 7);
    Logger::logger_->SetLogAuditNodeID(model_.node);
    model_.history.clear();
    std::fill(model_.root.begin(), model_.root.end(), 0);
    std::fill(model_.listed.begin(), model_.listed.end(), 0);
    // Start-up applies the setting in force again.
    const bool was_open = model_.open;
    model_.open = false;
    if (was_open) Apply(model_.events, model_.path);
  }

  // The logger's rules for a new setting, applied to both.
  void Apply(const std::string& events, const std::string& path) {
    const bool ok = Logger::logger_->UpdateLogAuditVec(events, path);
    if (!model_.open && path.empty()) {
      // Only ever an empty list here: nothing audited, nothing opened.
      EXPECT_TRUE(ok);
      model_.events = events;
      return;
    }
    if (!model_.open) {
      const bool acceptable = !path.empty() && path[0] == '/' && std::filesystem::is_directory(StorageTk::GetPathDirname(path));
      EXPECT_EQ(ok, acceptable) << "events=" << events << " path=" << path;
      if (acceptable) {
        model_.open = true;
        model_.events = events;
        model_.path = path;
        model_.files[path];  // it exists now
      }
      return;
    }
    EXPECT_TRUE(ok);
    model_.events = events;
    if (events.empty()) {
      model_.open = false;
      model_.path.clear();
    }
  }

  std::vector<char> RunRaw(NetMessage& req, uint16_t features, uint32_t out_len = 1 << 20) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    return RunWire(wire, out_len);
  }
  std::vector<char> RunWire(const std::vector<char>& wire, uint32_t out_len = 1 << 20) {
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    if (!msg) return {};
    statrig::Sink sink;
    std::vector<char> buf(out_len);
    NetMessage::RespCtx ctx(&sink, nullptr, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, 0, nullptr, true);
    EXPECT_TRUE(msg->Process(ctx));
    return sink.sent;
  }
  static int Code(const std::vector<char>& bytes) {
    ClientReply reply = testpeers::TestClient::Decode(bytes);
    if (const auto* simple = dynamic_cast<const SimpleIntMsg*>(reply.msg.get())) return static_cast<int>(simple->value());
    if (const auto* mk = reply.As<MkFileRespMsg>()) return static_cast<int>(mk->result);
    ADD_FAILURE() << "no result reply: " << reply.ToStr() << " " << reply.special_text;
    return -1;
  }

  EntryInfo Lookup(const std::string& dir, const std::string& name) {
    DirRefOut ref = seeder_->RefDir(dir, false);
    if (!ref.dir) return EntryInfo();
    auto [err, entry] = ref.dir->GetEntryInfo(name);
    return err == OrvuErr::OK ? entry : EntryInfo();
  }
  bool IsRof(const std::string& dir, const std::string& name) {
    DirRefOut ref = seeder_->RefDir(dir, false);
    if (!ref.dir) return false;
    auto [err, dentry] = ref.dir->GetDentry(name);
    return err == OrvuErr::OK && dentry && dentry->rof();
  }

  // A client's event: mostly a known type, now and then one past RENAME or with caller fields;
  // paths in d1 or d2, some with doubled slashes or control characters.
  std::optional<FileEvent> RandomEvent(const std::string& dir_id, const std::string& name, bool second) {
    if (forced_) {
      std::optional<FileEvent> fe = *forced_;
      forced_.reset();
      return fe;
    }
    if (rng_() % 5 == 0) return std::nullopt;
    FileEvent fe;
    fe.type_word = rng_() % 10 == 0 ? 12 + rng_() % 4 : rng_() % 12;
    auto path = [&](const std::string& n) {
      std::string p = "/" + DirName(rng_() % 4 == 0 ? kDirIds[rng_() % 2] : dir_id) + (rng_() % 6 == 0 ? "//" : "/") + n;
      if (rng_() % 8 == 0) p += "\n[mds_id:1] event=FORGED";
      if (rng_() % 12 == 0) p += std::string(1, static_cast<char>(1 + rng_() % 31));
      return p;
    };
    fe.path = path(name);
    if (second) {
      fe.has_second_path = true;
      fe.second_path = path(kFileNames[rng_() % kFileNames.size()]);
    }
    if (rng_() % 4 == 0) {
      fe.type_word |= FileEvent::kCallerFields;
      fe.uid = std::to_string(rng_() % 2000);
      fe.gid = rng_() % 5 == 0 ? "g\t1" : std::to_string(rng_() % 2000);
      fe.comm = rng_() % 5 == 0 ? "evil\ncomm" : "cp";
      fe.pid = rng_() % 3 == 0 ? 0xFFFFFFF0u : static_cast<uint32_t>(rng_() % 100000);
    }
    return fe;
  }

  // ---- the requests, each with the model's expectation of its reply, audit line and count ----

  void MkFile(const std::string& d, const std::string& name) {
    std::optional<FileEvent> fe = RandomEvent(d, name, false);
    MkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.uid = 1000;
    req.gid = 1000;
    req.mode = 0100644;
    req.mask = 022;
    req.target_count = 1;
    req.pei = DirOf(d);
    req.name = name;
    uint16_t features = MkFileMsg::kFlagStripeHints;
    if (fe) {
      features |= MkFileMsg::kFlagFileEvent;
      req.fe = *fe;
    }
    const bool exists = model_.names[d].count(name) != 0;
    const int code = Code(RunRaw(req, features));
    model_.history += std::string("\nmkfile code=") + std::to_string(code) + (fe ? " type=" + std::to_string(fe->type_word) : std::string(" no event"));
    EXPECT_EQ(code, exists ? static_cast<int>(OrvuErr::AlreadyExist) : 0) << "mkfile " << d << "/" << name;
    const bool ok = code == 0;
    if (ok) model_.names[d].insert(name);
    if (!fe) return;
    model_.Audit(*fe, std::string("result=") + (ok ? "SUCC" : "FAIL") + ", file=" + name + ", file_path=" + fe->path +
                          ", peid=" + d + ", from=" + kPeer);
    if (ok) model_.Count(*fe, kListed);
  }

  void Unlink(const std::string& d, const std::string& name) {
    std::optional<FileEvent> fe = RandomEvent(d, name, false);
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = DirOf(d);
    req.name = name;
    if (fe) req.fe = *fe;
    const bool exists = model_.names[d].count(name) != 0;
    const bool rof = exists && IsRof(d, name);
    const int code = Code(RunRaw(req, fe ? UnlinkFileMsg::kFlagFileEvent : 0));
    model_.history += std::string("\nunlink code=") + std::to_string(code) + (fe ? " type=" + std::to_string(fe->type_word) : std::string(" no event"));
    EXPECT_EQ(code, exists ? 0 : static_cast<int>(OrvuErr::DontExist)) << "unlink " << d << "/" << name;
    if (code == 0) model_.names[d].erase(name);
    // A name the directory does not hold leaves no trace; the unlink of a renamed-open name
    // is not counted.
    if (!fe || !exists) return;
    model_.Audit(*fe, std::string("result=") + (code == 0 ? "SUCC" : "FAIL") + ", file=" + name + ", path=" +
                          fe->path + ", peid=" + d + ", from=" + kPeer);
    if (code == 0 && !rof) model_.Count(*fe, kListed);
  }

  void Rename(const std::string& d, const std::string& from, const std::string& to) {
    std::optional<FileEvent> fe = RandomEvent(d, from, true);
    RenameMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.type = DirEntryType::kRegularFile;
    req.from = DirOf(d);
    req.to = DirOf(d);
    req.old_name = from;
    req.new_name = to;
    if (fe) req.fe = *fe;
    const bool exists = model_.names[d].count(from) != 0;
    // Two names of one inode: a rename between them is left out of the model.
    if (exists && model_.names[d].count(to) != 0 && Lookup(d, from).entry_id == Lookup(d, to).entry_id) return;
    const int code = Code(RunRaw(req, fe ? RenameMsg::kFlagFileEvent : 0));
    model_.history += std::string("\nrename code=") + std::to_string(code) + (fe ? " type=" + std::to_string(fe->type_word) : std::string(" no event"));
    if (exists) {
      EXPECT_EQ(code, 0) << "rename " << d << "/" << from << " -> " << to;
    } else {
      EXPECT_NE(code, 0) << "rename of a missing name " << d << "/" << from;
    }
    if (code == 0) {
      model_.names[d].erase(from);
      model_.names[d].insert(to);
    }
    if (!fe) return;
    model_.Audit(*fe, std::string("result=") + (code == 0 ? "SUCC" : "FAIL") + ", old_name=" + from +
                          ", old_path=" + fe->path + ", old_peid=" + d + ",new_name=" + to + ", new_path=" +
                          fe->second_path + ", new_peid=" + d + ", from=" + kPeer);
    model_.Count(*fe, kListed);  // whatever the result
  }

  void Link(const std::string& d, const std::string& from, const std::string& to) {
    std::optional<FileEvent> fe = RandomEvent(d, to, true);
    HardlinkMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from = Lookup(d, from);
    EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(PersistFS::CalcRofInodePath(req.from.entry_id)), true));
    req.from_dir = DirOf(d);
    req.from_name = from;
    req.to_dir = DirOf(d);
    req.to_name = to;
    if (fe) req.fe = *fe;
    const bool exists = model_.names[d].count(to) != 0;
    const int code = Code(RunRaw(req, fe ? HardlinkMsg::kFlagFileEvent : 0));
    model_.history += std::string("\nlink code=") + std::to_string(code) + (fe ? " type=" + std::to_string(fe->type_word) : std::string(" no event"));
    EXPECT_EQ(code, exists ? static_cast<int>(OrvuErr::AlreadyExist) : 0) << "link " << d << "/" << from << " " << to;
    if (code == 0) model_.names[d].insert(to);
    if (!fe) return;
    model_.Audit(*fe, std::string("result=") + (code == 0 ? "SUCC" : "FAIL") + ", src=" + from + ", src_path=" +
                          fe->second_path + ", src_peid=" + d + ", src_eid=" + req.from.entry_id + ", dest=" + to +
                          ", dest_path=" + fe->path + ", dest_dir_peid=root, dest_dir_eid=" + d + ", from=" + kPeer);
    if (code == 0) model_.Count(*fe, kListed);
  }

  void SetMode(const std::string& d, const std::string& name) {
    std::optional<FileEvent> fe = RandomEvent(d, name, false);
    SetAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = Lookup(d, name);
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = 0100600 | (rng_() % 0100);
    if (fe) req.fe = *fe;
    const int code = Code(RunRaw(req, fe ? SetAttrMsg::kFlagFileEvent : 0));
    model_.history += std::string("\nsetattr code=") + std::to_string(code) + (fe ? " type=" + std::to_string(fe->type_word) : std::string(" no event"));
    EXPECT_EQ(code, 0) << "setattr " << d << "/" << name;
    if (!fe) return;
    model_.Audit(*fe, std::string("result=") + (code == 0 ? "SUCC" : "FAIL") + ", file=" + name + ", file_path=" +
                          fe->path + ", peid=" + d + ", eid=" + req.ei.entry_id + ", from=" + kPeer);
    if (code == 0) model_.Count(*fe, kListed);
  }

  // A directory's attributes: counted, but a directory change writes no audit line.
  void SetDirMode(const std::string& d) {
    std::optional<FileEvent> fe = RandomEvent(d, "", false);
    SetAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = DirOf(d);
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = 040755;
    if (fe) req.fe = *fe;
    const int code = Code(RunRaw(req, fe ? SetAttrMsg::kFlagFileEvent : 0));
    model_.history += std::string("\nsetattr-dir code=") + std::to_string(code) + (fe ? " type=" + std::to_string(fe->type_word) : std::string(" no event"));
    EXPECT_EQ(code, 0) << "setattr dir " << d;
    if (fe && code == 0) model_.Count(*fe, kListed);
  }

  // ---- the audit setting and the files ----

  std::string RandomEvents() {
    std::vector<std::string> picked;
    for (const char* n : kNames) {
      if (rng_() % 2 == 0) picked.push_back(n);
    }
    if (rng_() % 6 == 0) picked.push_back("Unknown type");
    std::shuffle(picked.begin(), picked.end(), rng_);
    const char* seps[] = {",", " ", "|", ";", ", "};
    const std::string sep = seps[rng_() % 5];
    std::string out;
    for (const std::string& p : picked) out += (out.empty() ? "" : sep) + p;
    if (out.empty()) out = kNames[rng_() % 12];
    return out;
  }
  std::string RandomPath() {
    switch (rng_() % 8) {
      case 0:
        return "relative/audit.log";  // refused: not absolute
      case 1:
        return audit_dir_ + "/missing/audit.log";  // refused: no such directory
      default:
        return audit_dir_ + "/audit" + std::to_string(rng_() % 3) + ".log";
    }
  }

  // Cuts the last line of a closed audit file, or garbles it, as a crash or a full disk would.
  void DamageTail() {
    std::vector<std::string> candidates;
    for (const auto& [p, lines] : model_.files) {
      if (!lines.empty() && !(model_.open && model_.path == p)) candidates.push_back(p);
    }
    if (candidates.empty()) return;
    const std::string p = candidates[rng_() % candidates.size()];
    const std::string content = Slurp(p);
    const bool whole = !content.empty() && content.back() == '\n';
    const size_t body_end = whole ? content.size() - 1 : content.size();
    const size_t start = content.rfind('\n', body_end == 0 ? 0 : body_end - 1);
    const size_t line_start = start == std::string::npos || start >= body_end ? 0 : start + 1;
    const size_t keep = line_start + rng_() % (body_end - line_start + 1);
    std::string fragment = content.substr(line_start, keep - line_start);
    std::string tail;
    if (rng_() % 2 == 0) {
      tail = std::string(1 + rng_() % 20, '\0');
      for (char& c : tail) c = static_cast<char>(rng_() % 2 ? 'A' + rng_() % 26 : 0x80 + rng_() % 0x7f);
    }
    std::filesystem::resize_file(p, keep);
    if (!tail.empty()) std::ofstream(p, std::ios::app | std::ios::binary) << tail;
    fragment += tail;
    std::vector<Line>& lines = model_.files[p];
    lines.pop_back();
    if (!fragment.empty()) lines.push_back(Line{fragment, std::nullopt});
  }

  void ExpectFiles(const std::string& when) {
    for (const auto& [p, lines] : model_.files) {
      SCOPED_TRACE(when + " file " + p);
      const std::string content = Slurp(p);
      std::vector<std::string> got;
      size_t pos = 0;
      while (pos < content.size()) {
        const size_t nl = content.find('\n', pos);
        if (nl == std::string::npos) {
          got.push_back(content.substr(pos));
          break;
        }
        got.push_back(content.substr(pos, nl - pos));
        pos = nl + 1;
      }
      const bool ends_open = !content.empty() && content.back() != '\n';
      ASSERT_EQ(got.size(), lines.size()) << content;
      for (size_t i = 0; i < lines.size(); ++i) {
        const Line& want = lines[i];
        const std::string& line = got[i];
        if (!want.record) {
          EXPECT_EQ(line, want.fragment) << "line " << i;
          EXPECT_TRUE(ends_open && i + 1 == lines.size()) << "a bare fragment only at the end";
          continue;
        }
        EXPECT_FALSE(ends_open && i + 1 == lines.size()) << "a record's line is ended: line " << i;
        ASSERT_EQ(line.compare(0, want.fragment.size(), want.fragment), 0) << "line " << i << ": " << line;
        std::string why;
        EXPECT_TRUE(MatchesRecord(line.substr(want.fragment.size()), *want.record, &why))
            << "line " << i << " (" << why << "):\n  got  " << line << "\n  want event=" << want.record->name << ", "
            << want.record->body;
      }
    }
  }

  // ---- the read-outs ----

  // The settings listing with some bytes after its header, which the request has no use for.
  void ExpectListing() {
    ListLogAuditInfoMsg req;
    std::vector<char> wire = testpeers::TestClient::Encode(req);
    const size_t junk = rng_() % 3 == 0 ? rng_() % 300 : 0;
    for (size_t i = 0; i < junk; ++i) wire.push_back(static_cast<char>(rng_()));
    const uint32_t len = static_cast<uint32_t>(wire.size());
    std::memcpy(wire.data(), &len, 4);
    const std::vector<char> bytes = RunWire(wire);
    ASSERT_GE(bytes.size(), kMsgHeaderLen);
    const NetMessageHeader h = NetMessageHeader::Parse(bytes.data(), bytes.size());
    ASSERT_EQ(h.msg_type, ListLogAuditInfoRespMsg::kMsgType);
    ASSERT_EQ(h.msg_len, bytes.size());
    ListLogAuditInfoRespMsg reply;
    ASSERT_TRUE(reply.DecodePayload(bytes.data() + kMsgHeaderLen, bytes.size() - kMsgHeaderLen));
    EXPECT_EQ(reply.audit_events(), model_.open ? model_.events : "");
    EXPECT_EQ(reply.audit_path(), model_.open ? model_.path : "");
    // The decoder of the reply: a length past the end, at any size, and any cut are refused.
    std::vector<char> payload(bytes.begin() + kMsgHeaderLen, bytes.end());
    for (uint32_t bad : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, static_cast<uint32_t>(payload.size())}) {
      std::vector<char> p = payload;
      std::memcpy(p.data(), &bad, 4);
      ListLogAuditInfoRespMsg back;
      EXPECT_FALSE(back.DecodePayload(p.data(), p.size())) << "first length " << bad;
    }
    const size_t cut = rng_() % payload.size();
    ListLogAuditInfoRespMsg back;
    EXPECT_FALSE(back.DecodePayload(payload.data(), cut)) << "cut at " << cut << " of " << payload.size();
  }

  // The analysis request after a pass of the change log: the listed directory's row, then the root's.
  void ExpectCounts() {
    change_->RunPass();
    GetAnalysisInfoMsg req;
    const std::vector<char> bytes = RunRaw(req, 0);
    ASSERT_GE(bytes.size(), kMsgHeaderLen);
    const NetMessageHeader h = NetMessageHeader::Parse(bytes.data(), bytes.size());
    ASSERT_EQ(h.msg_type, GetAnalysisInfoRespMsg::kMsgType);
    GetAnalysisInfoRespMsg reply;
    ASSERT_TRUE(reply.DecodePayload(bytes.data() + kMsgHeaderLen, bytes.size() - kMsgHeaderLen));
    ASSERT_EQ(reply.rows.size(), 2u);
    const AnalysisData& dir = reply.rows.front();
    const AnalysisData& root = reply.rows.back();
    EXPECT_EQ(dir.path, kListed);
    EXPECT_EQ(dir.counts, model_.listed);
    EXPECT_EQ(root.path, "/");
    EXPECT_EQ(root.counts, model_.root) << model_.history;
  }

  void Walk(unsigned seed) {
    rng_.seed(seed);
    Apply(RandomEvents(), audit_dir_ + "/audit0.log");
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
      const std::string d = kDirIds[rng_() % kDirIds.size()];
      const std::string a = kFileNames[rng_() % kFileNames.size()];
      const std::string b = kFileNames[rng_() % kFileNames.size()];
      const bool has_a = model_.names[d].count(a) != 0;
      const unsigned pick = rng_() % 100;
      if (pick < 22) {
        MkFile(d, a);
      } else if (pick < 34) {
        Unlink(d, a);
      } else if (pick < 44) {
        if (a != b) Rename(d, a, b);
      } else if (pick < 50) {
        if (has_a && a != b) Link(d, a, b);
      } else if (pick < 60) {
        if (has_a) SetMode(d, a);
      } else if (pick < 63) {
        SetDirMode(d);
      } else if (pick < 71) {
        // Another list, or another path: with a file open only the list changes.
        if (model_.open) Apply(RandomEvents(), rng_() % 3 == 0 ? RandomPath() : model_.path);
      } else if (pick < 73) {
        Apply("", "");  // closes the file; with none open it changes nothing
      } else if (pick < 80) {
        if (!model_.open) Apply(RandomEvents(), RandomPath());
      } else if (pick < 84) {
        Restart();
      } else if (pick < 88) {
        DamageTail();
      } else if (pick < 90) {
        // A list far larger than any reply buffer a worker has: the listing says so in a reply
        // of its own, and a buffer that holds it gets it whole.
        if (model_.open) {
          std::string huge;
          while (huge.size() < 70000) huge += RandomEvents() + ",";
          Apply(huge, model_.path);
          ListLogAuditInfoMsg req;
          const std::vector<char> small = RunRaw(req, 0, 65536);
          ClientReply reply = testpeers::TestClient::Decode(small);
          EXPECT_EQ(reply.status, ClientReply::kSpecial) << reply.ToStr();
          EXPECT_EQ(reply.special_code, static_cast<uint32_t>(OrvuErr::ArgumentTooLarge)) << reply.special_text;
          EXPECT_LE(small.size(), 65536u);
          ExpectListing();
        }
      } else if (pick < 95) {
        ExpectListing();
      } else {
        ExpectCounts();
      }
      if (HasFatalFailure()) return;
      if (step % 25 == 24) ExpectFiles("step " + std::to_string(step));
    }
    ExpectListing();
    ExpectCounts();
    // The last file closes; the next start opens it again and appends.
    Apply("", "");
    Restart();
    ExpectFiles("end");
    size_t records = 0;
    for (const auto& [p, lines] : model_.files) {
      for (const Line& l : lines) records += l.record ? 1 : 0;
    }
    EXPECT_GT(records, 0u) << "seed " << seed << " wrote no audit line";
  }

  AuditApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{migraterig::kOssIp};
  std::string dir_;
  std::string audit_dir_;
  std::unique_ptr<FileSeeder> seeder_;
  std::unique_ptr<ChangeLog> change_;
  std::mt19937 rng_{0};
  Model model_;
  std::optional<std::optional<FileEvent>> forced_;  // the next request's event, when a case fixes it
};

class AuditLogModelTest : public AuditLogRig, public ::testing::WithParamInterface<unsigned> {};
class AuditLogFixedTest : public AuditLogRig {};

// A hard link that succeeds with an event queues it for the change log, as a creation does; the
// analysis request must count both.
TEST_F(AuditLogFixedTest, HardLinkQueuesItsEventInTheChangeLog) {
  Apply("CREATE,HARDLINK", audit_dir_ + "/audit0.log");
  FileEvent create;
  create.SetType(FileEventType::kCreate, false);
  create.path = "/d1/a";
  forced_ = create;
  MkFile("D1", "a");
  FileEvent link;
  link.SetType(FileEventType::kHardlink, false);
  link.path = "/d1/b";
  link.has_second_path = true;
  link.second_path = "/d1/a";
  forced_ = link;
  Link("D1", "a", "b");
  ExpectFiles("after the link");
  ExpectCounts();
}

TEST_P(AuditLogModelTest, AuditFilesListingAndCountsFollowTheModel) {
  unsigned seed = GetParam();
  if (const char* env = std::getenv("ORVU_AUDIT_MODEL_SEED"); env != nullptr && *env != '\0') {
    seed += static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  }
  Walk(seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, AuditLogModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace auditmodel
