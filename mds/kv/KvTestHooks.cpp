// unity: alone (test builds give this file alone the test hooks)
#include "mds/kv/KvTestHooks.h"

#include <utility>

#ifdef ORVU_TEST_HOOKS
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#endif

namespace kv::testhooks {

#ifdef ORVU_TEST_HOOKS
namespace {

// The file is looked up on every call, so a test turns the fault on and off in a running server by
// creating and removing it.
bool NamedFileExists(const char* var) {
  const char* path = std::getenv(var);
  struct stat st {};
  return path != nullptr && *path != '\0' && ::stat(path, &st) == 0;
}

}  // namespace

bool InodesUsedOverride(uint64_t* iused) {
  // Parsed on the first call only; unset, zero, negative or non-numeric text means no override.
  static const long long value = [] {
    const char* v = std::getenv("ORVU_TEST_MDS_IUSED");
    return v != nullptr ? std::strtoll(v, nullptr, 10) : 0LL;
  }();
  if (value <= 0) return false;
  *iused = static_cast<uint64_t>(value);
  return true;
}

bool FailOpLogWrite() { return NamedFileExists("ORVU_TEST_OPLOG_FAIL_FILE"); }

bool FailDbWrite(const std::string& db_path) {
  static const char* name = std::getenv("ORVU_TEST_DB_EIO_FILE");
  if (name == nullptr || *name == '\0') return false;
  // A database at /meta/db looks for /meta/<name>. The name is read once, the file's presence at
  // each write.
  const std::string path = (std::filesystem::path(db_path).parent_path() / name).string();
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {
// The setter and the caller share this one static, which is made on first use. Nothing locks it,
// hence the header's rule about when to set it.
std::function<void()>& BatchHook() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace

void SetBeforeBatchWrite(std::function<void()> hook) { BatchHook() = std::move(hook); }

void BeforeBatchWrite() {
  if (BatchHook()) BatchHook()();
}

#else
void SetBeforeBatchWrite(std::function<void()>) {}
void BeforeBatchWrite() {}
bool InodesUsedOverride(uint64_t*) { return false; }
bool FailOpLogWrite() { return false; }
bool FailDbWrite(const std::string&) { return false; }
#endif

}  // namespace kv::testhooks
