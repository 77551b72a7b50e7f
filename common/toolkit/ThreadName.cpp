#include "common/toolkit/ThreadName.h"

namespace thread_name {
namespace {
thread_local std::string tls_name;
thread_local bool tls_named = false;
}  // namespace

const char* Current() { return tls_named ? tls_name.c_str() : nullptr; }

void SetCurrent(const std::string& name) {
  tls_name = name;
  tls_named = true;
}
}  // namespace thread_name
