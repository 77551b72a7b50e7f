#include "common/toolkit/DumpStack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/toolkit/Log.h"

namespace {
constexpr int kMaxCaptured = 32;
constexpr int kMaxLogged = 11;
constexpr size_t kDemangleBuf = 512;

// The frame lines carry the name of the public function.
template <typename... Args>
void LogLine(fmt::format_string<Args...> format, Args&&... args) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) {
    Logger::logger_->Log(LogTopic::kGeneral, kLogInfo, "DumpStack", __LINE__,
                         fmt::format(format, std::forward<Args>(args)...).c_str());
  }
}

// "module(name+offset) [addr]" gives "module name offset" with the name demangled; any other
// frame text is logged whole.
// demangleBuf is a malloc'd buffer of *demangleLen bytes that the demangler may grow.
void LogFrame(const char* text, char** demangleBuf, size_t* demangleLen) {
  std::string frame(text);
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
  size_t close = frame.find(')', plus == std::string::npos ? 0 : plus);
  if (open == std::string::npos || plus == std::string::npos || close == std::string::npos ||
      plus == open + 1) {
    LogLine("{}", frame);
    return;
  }
  std::string module = frame.substr(0, open);
  std::string name = frame.substr(open + 1, plus - open - 1);
  std::string offset = frame.substr(plus + 1, close - plus - 1);
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), *demangleBuf, demangleLen, &status);
  if (status == 0 && demangled) {
    *demangleBuf = demangled;
    name = demangled;
  }
  LogLine("{} {} {}", module, name, offset);
}
}  // namespace

void DumpStack() {
  if (!ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) return;
  void* addrs[kMaxCaptured];
  int count = backtrace(addrs, kMaxCaptured);
  char** symbols = backtrace_symbols(addrs, count);
  if (!symbols) return;
  size_t demangleLen = kDemangleBuf;
  char* demangleBuf = static_cast<char*>(std::malloc(demangleLen));
  for (int i = 0; i < count && i < kMaxLogged; i++) LogFrame(symbols[i], &demangleBuf, &demangleLen);
  std::free(demangleBuf);
  std::free(symbols);
}

