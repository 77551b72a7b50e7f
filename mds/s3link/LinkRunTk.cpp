#include "mds/s3link/LinkRunTk.h"

#include <ctime>
#include <mutex>

#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/SysInfo.h"

namespace s3link {

std::string HistoryTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return "--";
  char buf[32];
  if (std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local) == 0) return "--";
  return buf;
}

void StartHistory(BucketLink& link, uint8_t state) {
  LinkHistory history;
  history.state = state;
  history.start_time = HistoryTimeNow();
  history.end_time = "--";
  std::unique_lock lock(link.link_lock);
  history.agent = link.agent;
  link.history = history;
}

unsigned RunWorkerCount(uint32_t configured) {
  if (configured != 0) return configured;
  const long cpus = SysInfo::NrOnlineCPU();
  return cpus > 0 ? static_cast<unsigned>(cpus) : 1u;
}

}  // namespace s3link
