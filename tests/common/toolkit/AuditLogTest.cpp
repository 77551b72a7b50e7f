/*
 * Drives the audit log through the process-wide Logger::logger_ and then reads the written files
 * back as text. The fixture gives each of its tests a fresh scratch directory, a Logger whose
 * process log lies in it, and a fake mount probe, so a refused path shows both as a false return
 * and as a message in process.log. Settings enter as one string that Apply splits, or as separate
 * events and path handed to UpdateLogAuditVec; events then go in through WriteAuditLine.
 * AfterAuditPrefix checks and strips the node id and the changing time, so the rest of a line can
 * be compared exactly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Logger.h"

namespace fs = std::filesystem;

namespace {
// Stands in for the mounted file-system client: directories listed as mounted answer its request.
class FakeMountProbe : public MountedFsProbe {
 public:
  Result Probe(const std::string& dir) override {
    // This check comes before the mounted list, so a listed directory that does not exist still
    // gives kOpenFailed.
    if (!fs::is_directory(dir)) return Result::kOpenFailed;
    for (const auto& m : mounted) {
      // Whole strings are compared: an entry "/t/mnt" matches neither "/t/mnt/" nor "/t/mnt/sub".
      if (dir == m) return Result::kInsideMount;
    }
    return Result::kOutside;
  }
  // Tests append here after the logger has received the probe; entries must be spelled the way the
  // logger passes the directory.
  std::vector<std::string> mounted;
};

// Checks "[mds_id:<id>] [Mon07 14:03:59.000120034] " and returns what follows it.
std::optional<std::string> AfterAuditPrefix(const std::string& line, unsigned nodeId) {
  std::string head = "[mds_id:" + std::to_string(nodeId) + "] [";
  // compare clips the range to the line, so a line shorter than the head is simply unequal and
  // does not throw.
  if (line.compare(0, head.size(), head) != 0) return std::nullopt;
  // "Mon07 14:03:59.123456789] ": letters, digits, blank, clock, dot, nanoseconds.
  const std::string shape = "Aaa00 00:00:00.000000000] ";
  size_t p = head.size();
  // Keeps line[p + i] in range below. A line that ends right after the prefix passes and yields an
  // empty rest.
  if (line.size() < p + shape.size()) return std::nullopt;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = line[p + i];
    char want = shape[i];
    // 'A', 'a' and '0' in the shape stand for a class of characters, anything else for itself. In
    // "Mon07 " the M meets 'A', "on" meets "aa", "07" meets "00", and the blank must be a blank; a
    // day without its leading zero is refused.
    bool ok = want == 'A' ? (c >= 'A' && c <= 'Z')
              : want == 'a' ? (c >= 'a' && c <= 'z')
              : want == '0' ? (c >= '0' && c <= '9')
                            : c == want;
    if (!ok) return std::nullopt;
  }
  return line.substr(p + shape.size());
}

// getline drops the newline and also returns an unterminated last line, so the count alone does
// not prove that the text ends in a newline; the format test checks that separately.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, which is why it gets the string's own writable buffer
    // and dir_ is taken from it afterwards.
    std::string tmpl = ::testing::TempDir() + "auditlog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Logger::logger_ = std::make_unique<Logger>(3, dir_ + "/process.log");
    // Shared ownership lets a test change the probe's answers while the logger is already using
    // it.
    probe_ = std::make_shared<FakeMountProbe>();
    Logger::logger_->SetAuditMountProbe(probe_);
  }
  void TearDown() override {
    // The logger goes first because its process log and audit files lie in the directory removed
    // next.
    Logger::logger_.reset();
    fs::remove_all(dir_);
  }

  Logger& log() { return *Logger::logger_; }
  // False means either that the value did not split or that the logger refused it. After a failed
  // split the logger is not called, so its state cannot change.
  bool Apply(const std::string& value) {
    std::string events, path;
    if (!SplitLogAuditSetting(value, &events, &path)) return false;
    return log().UpdateLogAuditVec(events, path);
  }
  // A missing file reads as an empty string, so tests that must tell the two apart use fs::exists.
  // The logger still has the file open here, so a line has to be in the file by the time
  // WriteAuditLine returns.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Audit(FileEventType type, const char* text) {
    AuditEvent ev;
    ev.type = static_cast<uint16_t>(type);
    log().WriteAuditLine(ev, text);
  }
  std::pair<std::string, std::string> Info() {
    LogAuditInfo info;
    log().GetLogAuditInfo(info);
    return {info.events(), info.path()};
  }

  std::string dir_;
  std::shared_ptr<FakeMountProbe> probe_;
};

TEST(AuditLogSettingTest, SplitAndNames) {
  const struct {
    const char* value;
    bool ok;
    const char* events;
    const char* path;
  } cases[] = {
      {"CREATE,UNLINK:/var/log/a.log", true, "CREATE,UNLINK", "/var/log/a.log"},
      {"/var/log/a.log", true, "", "/var/log/a.log"},
      {"CREATE:", true, "", "CREATE"},  // empty pieces are dropped
      {"", true, "", ""},
      {"a:b:c", false, "", ""},
  };
  for (const auto& c : cases) {
    // The preset text proves that a successful split overwrites both outputs, even with empty
    // strings. For "CREATE:" one piece remains, and a single piece counts as the path.
    std::string events = "junk", path = "junk";
    ASSERT_EQ(SplitLogAuditSetting(c.value, &events, &path), c.ok) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(events, c.events) << c.value;
    EXPECT_EQ(path, c.path) << c.value;
  }
  EXPECT_STREQ(FileEventTypeToStr(FileEventType::kCloseWrite), "CLOSE_WRITE");
  EXPECT_STREQ(FileEventTypeToStr(11), "RENAME");
  EXPECT_STREQ(FileEventTypeToStr(12), "Unknown type");
  // The blank after \x7f is needed: without it the compiler would read the d as one more hex
  // digit.
  EXPECT_EQ(EscapeAuditText("a\nb\tc\x7f d"), "a\\x0ab\\x09c\\x7f d");
}

TEST_F(AuditLogTest, AuditsConfiguredEventsWithExactLineFormat) {
  std::string file = dir_ + "/a.log";
  ASSERT_TRUE(Apply("CREATE,UNLINK:" + file));
  log().SetLogAuditNodeID(3);
  EXPECT_EQ(Info(), std::make_pair(std::string("CREATE,UNLINK"), file));

  Audit(FileEventType::kCreate, "result=SUCC, file=f1");
  // RENAME is not in the configured list, so three calls leave two lines.
  Audit(FileEventType::kRename, "result=SUCC, file=f2");
  AuditEvent withCaller;
  withCaller.type = static_cast<uint16_t>(FileEventType::kUnlink);
  // This flag goes with the uid, gid, comm and pid fields at the end of the line; the CREATE event
  // above is written without them.
  withCaller.flags = AuditEvent::kFlagHasCaller;
  withCaller.uid = "1000";
  withCaller.gid = "100";
  withCaller.comm = "rm";
  withCaller.pid = 4242;
  log().WriteAuditLine(withCaller, "result=SUCC, file=f3");

  std::string text = Read(file);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(AfterAuditPrefix(lines[0], 3).value_or("<bad prefix>"), "event=CREATE, result=SUCC, file=f1") << text;
  EXPECT_EQ(AfterAuditPrefix(lines[1], 3).value_or("<bad prefix>"),
            "event=UNLINK, result=SUCC, file=f3, uid=1000, gid=100, comm=rm, pid=4242")
      << text;
  EXPECT_EQ(text.back(), '\n');

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is put back at once. With a umask of 077 the
  // expected mode below is 0640 & ~077 = 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST_F(AuditLogTest, EventListSelectsExactlyTheNamedKinds) {
  const char* lists[] = {"CLOSE_WRITE", "CREATE UNLINK", "MKDIR|RMDIR", "Unknown type"};
  // Row i holds the type numbers that list i lets through. Blank and '|' separate names as the
  // comma does, and "Unknown type" selects the codes without a name, here 12 and 200.
  const std::vector<std::vector<uint16_t>> expected = {{3}, {4, 9}, {5, 8}, {12, 200}};
  for (size_t i = 0; i < 4; ++i) {
    std::string file = dir_ + "/sel" + std::to_string(i) + ".log";
    ASSERT_TRUE(log().UpdateLogAuditVec(lists[i], file));
    std::vector<uint16_t> types;
    for (uint16_t t = 0; t <= 12; ++t) types.push_back(t);
    types.push_back(200);
    for (uint16_t t : types) {
      AuditEvent ev;
      ev.type = t;
      // The text is the type number itself, so each written line tells which event passed the
      // filter.
      log().WriteAuditLine(ev, std::to_string(t).c_str());
    }
    std::string got = Read(file);
    std::vector<uint16_t> seen;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) {
      // The number follows the last ", ": "event=CLOSE_WRITE, 3" gives 3.
      seen.push_back(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(", ") + 2))));
    }
    EXPECT_EQ(seen, expected[i]) << lists[i];
    ASSERT_TRUE(log().UpdateLogAuditVec("", ""));  // close before the next list
  }
}

TEST_F(AuditLogTest, ClientNamesCannotForgeLines) {
  std::string file = dir_ + "/a.log";
  ASSERT_TRUE(Apply("CREATE:" + file));
  AuditEvent ev;
  ev.type = static_cast<uint16_t>(FileEventType::kCreate);
  ev.flags = AuditEvent::kFlagHasCaller;
  // The line break sits in the caller's name as well as in the text below, because both end up in
  // the same line and both must be escaped.
  ev.comm = "x\n[mds_id:9] fake";
  log().WriteAuditLine(ev, "file=evil\n[mds_id:9] [Jan01 00:00:00.000000000] event=UNLINK, forged");
  std::string got = Read(file);
  // The one newline left is the line's own end.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  EXPECT_NE(got.find("file=evil\\x0a[mds_id:9]"), std::string::npos) << got;
  EXPECT_NE(got.find("comm=x\\x0a[mds_id:9] fake"), std::string::npos) << got;
}

TEST_F(AuditLogTest, RuntimeSwitchingFollowsTheStates) {
  EXPECT_EQ(Info(), std::make_pair(std::string(), std::string()));
  std::string first = dir_ + "/first.log";
  std::string second = dir_ + "/second.log";

  ASSERT_TRUE(Apply("CREATE:" + first));
  // While a file is open a new path only changes the events.
  ASSERT_TRUE(Apply("UNLINK:" + second));
  EXPECT_EQ(Info(), std::make_pair(std::string("UNLINK"), first));
  Audit(FileEventType::kUnlink, "u1");
  // The second setting replaced the event list instead of adding to it, so CREATE is no longer
  // written.
  Audit(FileEventType::kCreate, "c1");
  EXPECT_FALSE(fs::exists(second));

  // An empty event list closes the file; the next value opens the new path.
  ASSERT_TRUE(Apply(first));
  // A value with just a path has an empty event list, so it closes the log even though it names
  // the file in use.
  EXPECT_EQ(Info(), std::make_pair(std::string(), std::string()));
  Audit(FileEventType::kUnlink, "dropped");
  ASSERT_TRUE(Apply("UNLINK:" + second));
  Audit(FileEventType::kUnlink, "u2");
  EXPECT_EQ(Info(), std::make_pair(std::string("UNLINK"), second));

  std::string a = Read(first), b = Read(second);
  EXPECT_NE(a.find("event=UNLINK, u1"), std::string::npos) << a;
  EXPECT_EQ(a.find("event=CREATE"), std::string::npos) << a;
  EXPECT_EQ(a.find("dropped"), std::string::npos) << a;
  EXPECT_NE(b.find("event=UNLINK, u2"), std::string::npos) << b;

  EXPECT_FALSE(Apply("a:b:c"));  // more than two parts: nothing applied
  EXPECT_EQ(Info(), std::make_pair(std::string("UNLINK"), second));
}

TEST_F(AuditLogTest, RefusedPathsAreLoggedAndKeepTheOldState) {
  // Starting without an open file matters: with one open, a new path would change the events
  // alone, and the path checks below would not be reached.
  ASSERT_TRUE(log().UpdateLogAuditVec("CREATE", ""));  // auditing to standard output
  fs::create_directory(dir_ + "/mnt");
  probe_->mounted.push_back(dir_ + "/mnt");
  fs::create_directory(dir_ + "/adir");
  // The link's target does not exist, so the last check of this test can tell whether opening the
  // link created it.
  fs::create_symlink(dir_ + "/target.log", dir_ + "/link.log");

  const struct {
    std::string path;
    std::string logText;
  } cases[] = {
      {dir_ + "/missing/a.log", "Failed to create audit log file as " + dir_ + "/missing does not exist"},
      {dir_ + "/mnt/a.log", "Failed to create audit log file as " + dir_ + "/mnt is in orvu cluster"},
      {"relative.log", "Failed to create audit log file as relative.log is not an absolute path"},
      {dir_ + "/link.log", "Failed to open " + dir_ + "/link.log err="},
      {dir_ + "/adir", "Failed to open " + dir_ + "/adir err="},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(log().UpdateLogAuditVec("UNLINK", c.path)) << c.path;
    // Neither the events nor the path of a refused setting may stick, so CREATE with an empty path
    // must survive each round.
    EXPECT_EQ(Info(), std::make_pair(std::string("CREATE"), std::string())) << c.path;
    std::string processLog = Read(dir_ + "/process.log");
    EXPECT_NE(processLog.find("[ERR] "), std::string::npos);
    EXPECT_NE(processLog.find(" :0] " + c.logText), std::string::npos) << processLog;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/mnt/a.log"));
  EXPECT_FALSE(fs::exists(dir_ + "/target.log"));
}

TEST_F(AuditLogTest, ClientProbeAcceptsLocalDirectories) {
  // The real probe is used here instead of the fake, on a scratch directory that must not lie
  // inside a mount of the client.
  IoctlMountedFsProbe probe;
  EXPECT_EQ(probe.Probe(dir_), MountedFsProbe::Result::kOutside);
  EXPECT_EQ(probe.Probe(dir_ + "/missing"), MountedFsProbe::Result::kOpenFailed);
}

TEST_F(AuditLogTest, ConcurrentWritersKeepLinesWhole) {
  std::string file = dir_ + "/a.log";
  ASSERT_TRUE(Apply("CREATE:" + file));
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each writer repeats its own letter 200 times, so a line mixed from two writers shows up as
      // a wrong letter or a wrong length.
      std::string text = "writer=" + std::to_string(t) + " " + std::string(200, 'a' + t);
      for (int i = 0; i < kLines; ++i) Audit(FileEventType::kCreate, text.c_str());
    });
  }
  // Readers of the state run alongside.
  for (int i = 0; i < 50; ++i) (void)Info();
  for (auto& th : threads) th.join();
  int count = 0;
  for (const std::string& line : Lines(Read(file))) {
    ++count;
    // This test sets no node id, and the prefix then carries 0.
    std::optional<std::string> rest = AfterAuditPrefix(line, 0);
    ASSERT_TRUE(rest.has_value()) << line;
    // All lines have the same length, 23 + 200 = 223 characters, as long as the writer number has
    // one digit; kThreads must therefore stay at 10 or below.
    ASSERT_EQ(rest->size(), std::string("event=CREATE, writer=0 ").size() + 200) << line;
    int t = (*rest)[std::string("event=CREATE, writer=").size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(*rest, "event=CREATE, writer=" + std::to_string(t) + " " + std::string(200, static_cast<char>('a' + t)));
  }
  // 4 * 200 = 800 lines, so none was lost or split.
  EXPECT_EQ(count, kThreads * kLines);
}
}  // namespace
