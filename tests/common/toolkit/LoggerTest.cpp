/*
 * Checks the logger by writing through ORVU_LOG or Logger::Log and searching the resulting file as
 * text. The macro goes through the global Logger::logger_, so tests that use it install a logger
 * first and the fixture removes it afterwards; the others build a local Logger on the same path.
 * The time and backtrace helpers are static and are tested without a logger.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/ThreadName.h"

namespace {
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a file.
    path_ = ::testing::TempDir() + "logger_test_" + std::to_string(getpid()) + ".log";
    std::remove(path_.c_str());
  }
  void TearDown() override {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  std::string ReadLog() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string path_;
};
}  // namespace

TEST_F(LoggerTest, LineFormatLevelsAndThreadName) {
  Logger::logger_ = std::make_unique<Logger>(3, path_);
  // Runs in its own thread so that the name "timerq" does not stick to the main thread. The lambda
  // is also why the function part of the line reads "operator()".
  std::thread([] {
    thread_name::SetCurrent("timerq");
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "text {}", 7);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "dropped");
  }).join();
  // This thread sets no name and is logged as "Unknown".
  std::thread([] { ORVU_LOG(LogTopic::kKv, kLogInfo, "anon"); }).join();
  // An empty function with line -1 is printed as " :0]".
  Logger::logger_->Log(LogTopic::kGeneral, kLogErr, "", -1, "noloc");
  std::string log = ReadLog();
  // "[WARN] [Mar07 14:03:59.000120034 timerq operator():37] text 7"
  size_t at = log.find("[WARN] [");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  // The shape stops before the line number, which moves with each edit. The 'A' in WARN and the
  // 'a' in operator are treated as classes too, which those letters also satisfy.
  const std::string shape = "[WARN] [Aaa00 00:00:00.000000000 timerq operator():";
  ASSERT_GT(line.size(), shape.size()) << line;
  for (size_t i = 0; i < shape.size(); i++) {
    char want = shape[i], got = line[i];
    bool ok = want == '0' ? isdigit(static_cast<unsigned char>(got)) != 0
              : want == 'A' ? isupper(static_cast<unsigned char>(got)) != 0
              : want == 'a' ? islower(static_cast<unsigned char>(got)) != 0
                            : got == want;
    EXPECT_TRUE(ok) << "at " << i << " in " << line;
  }
  EXPECT_NE(line.find("] text 7"), std::string::npos) << line;
  EXPECT_EQ(log.find("dropped"), std::string::npos);
  EXPECT_NE(log.find(" Unknown operator():"), std::string::npos) << log;
  EXPECT_NE(log.find(" :0] noloc"), std::string::npos) << log;
}

TEST_F(LoggerTest, TopicLevelsAndRuntimeChange) {
  Logger logger(3, path_);
  EXPECT_EQ(logger.GetLogLevel(LogTopic::kGeneral), 3);
  EXPECT_EQ(logger.GetLogLevel(LogTopic::kIoTimeo), 3);
  // kUnknown and values outside the enum share the level -1.
  EXPECT_EQ(logger.GetLogLevel(LogTopic::kUnknown), -1);
  EXPECT_EQ(logger.GetLogLevel(static_cast<LogTopic>(99)), -1);
  logger.SetLogLevel(4);
  EXPECT_EQ(logger.GetLogLevel(LogTopic::kDisk), 4);
  logger.Log(LogTopic::kDisk, kLogDbg, "f", 1, "now visible");
  // Even a fatal message is dropped here, since level -1 lies below the 0 at which fatal messages
  // still pass further down.
  logger.Log(LogTopic::kUnknown, kLogFatal, "f", 1, "never");
  logger.SetLogLevel(0);
  logger.Log(LogTopic::kGeneral, kLogErr, "f", 1, "err hidden");
  logger.Log(LogTopic::kGeneral, kLogFatal, "f", 1, "fatal shown");
  std::string log = ReadLog();
  EXPECT_NE(log.find("now visible"), std::string::npos);
  EXPECT_EQ(log.find("never"), std::string::npos);
  EXPECT_EQ(log.find("err hidden"), std::string::npos);
  EXPECT_NE(log.find("[FATAL]"), std::string::npos);
}

// A text that a peer chose (a file name, a message dump) cannot start a line of its own, whatever
// the call site passed it through; clean and already escaped texts stay as they are.
TEST_F(LoggerTest, ControlCharactersInATextAreEscaped) {
  // Level 5 is needed for the kLogCtx lines to be written.
  Logger::logger_ = std::make_unique<Logger>(5, path_);
  struct Case {
    std::string text;
    std::string written;
  } cases[] = {
      {"name=a\n[ERR] [Jan01 00:00:00.0 w0 f:1] forged", "name=a\\x0a[ERR] [Jan01 00:00:00.0 w0 f:1] forged"},
      {std::string("cr\r tab\t esc\x1b del\x7f end"), "cr\\x0d tab\\x09 esc\\x1b del\\x7f end"},
      {"already \\x0a escaped", "already \\x0a escaped"},
      {"plain \xc3\xa9 utf-8", "plain \xc3\xa9 utf-8"},
  };
  for (const Case& c : cases) ORVU_LOG(LogTopic::kGeneral, kLogCtx, "file={}", c.text);
  std::istringstream in(ReadLog());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // An unescaped line break in one of the texts would add a line and break this count.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find("] file=" + cases[i].written), std::string::npos) << lines[i];
    // rfind with position 0 looks at the start alone, so this is a starts-with check.
    EXPECT_EQ(lines[i].rfind("[CTX] ", 0), 0u) << lines[i];
  }
}

TEST_F(LoggerTest, UnwritablePathIsRefused) {
  try {
    Logger logger(3, "/nonexistent-dir/x.log");
    FAIL() << "expected a refusal";
  } catch (const InvalidConfigException& e) {
    EXPECT_STREQ(e.what(), "Failed to open /nonexistent-dir/x.log");
  }
}

TEST(LoggerTimeTest, TimeTextInCLocale) {
  char buf[32];
  // 2021-03-07 14:03:59 UTC; compare against the local-time rendering of the same second.
  time_t t = 1615125839;
  // The expected text comes from the same local-time conversion, so the test holds in any time
  // zone. In UTC it is "Mar07 14:03:59", and the returned length of 14 leaves out the terminator.
  struct tm tmv;
  localtime_r(&t, &tmv);
  char expect[32];
  strftime(expect, sizeof(expect), "%b%d %X", &tmv);
  EXPECT_EQ(Logger::TimeToBuf(t, buf, sizeof(buf)), strlen(expect));
  EXPECT_STREQ(buf, expect);
}

TEST(LoggerBacktraceTest, FrameTexts) {
  // A mangled C++ name is demangled with its parameters, while a plain name such as main gets "()"
  // appended.
  EXPECT_EQ(Logger::FormatBacktraceFrame("/usr/bin/x(_ZN3Foo3barEi+0x1a) [0x4005]"), "/usr/bin/x:Foo::bar(int)+0x1a\n");
  EXPECT_EQ(Logger::FormatBacktraceFrame("/usr/bin/x(main+0x1a) [0x4005]"), "/usr/bin/x:main()+0x1a\n");
  EXPECT_EQ(Logger::FormatBacktraceFrame("/usr/bin/x [0x4005]"), "/usr/bin/x [0x4005]\n");
  // With no "+offset" after the name the frame is not rewritten and just gains its newline.
  EXPECT_EQ(Logger::FormatBacktraceFrame("/usr/bin/x(main) [0x4005]"), "/usr/bin/x(main) [0x4005]\n");
}
