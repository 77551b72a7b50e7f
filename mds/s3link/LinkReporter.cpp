#include "mds/s3link/LinkReporter.h"

#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/threading/AbstractApp.h"
#include "common/net/message/s3link/BucketLink.h"
#include "common/toolkit/Log.h"
#include "mds/s3link/BucketLinkOps.h"
#include "mds/sync/SyncApp.h"

namespace s3link {

namespace {

bool WaitOnTerminate(Thread& self, std::chrono::seconds interval) {
  return self.WaitForTerminate(std::chrono::duration_cast<std::chrono::milliseconds>(interval));
}

std::string LinkText(const BucketLink& link) {
  std::shared_lock lock(link.link_lock);
  return link.ToStr();
}

bool AppGone(const BucketLinkOps& ops) {
  auto* app = dynamic_cast<Thread*>(ops.cluster_map.app);
  return app == nullptr || app->IsTerminating();
}

template <class F>
void Guarded(F body) {
  Thread::RegSignalHandler();
  try {
    body();
  } catch (std::exception& e) {
    if (AbstractApp* app = Thread::CurrentApp()) app->HandleModuleException(e);
  }
}

}  // namespace

Reporter::Reporter(BucketLinkOps* ops_in, BucketLink* link_in, BucketLinkOp op_in, int interval)
    : Thread(kThreadName), ops(ops_in), link(link_in), op(op_in), interval_s(interval), wait_(WaitOnTerminate) {}

void Reporter::Run() {
  Guarded([this] {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Start reporter interval={} link={}", interval_s, LinkText(*link));
    while (!wait_(*this, std::chrono::seconds(interval_s))) {
      // stop is read before the copy: the owner sets it once the counters are final, so a round
      // that saw it sends them. A run that ends while a report is under way gets one more round.
      const bool last = stop.load();
      // The pipelines change the counters under the record's lock while this copy is taken.
      BucketLink copy;
      {
        std::shared_lock lock(link->link_lock);
        copy = *link;
      }
      if (ops->UpdateLink(copy, op, false) == OrvuErr::InUse) {
        ops->SetStopRunning();
        break;
      }
      if (last) break;
    }
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Stopped reporter interval={} link={}", interval_s, LinkText(*link));
  });
}

StateResyncer::StateResyncer(BucketLinkOps* ops_in, BucketLink* link_in, int interval)
    : Thread(kThreadName), ops(ops_in), link(link_in), interval_s(interval), wait_(WaitOnTerminate) {}

void StateResyncer::Run() {
  Guarded([this] {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Start resync link state interval={} link={}", interval_s, LinkText(*link));
    while (!wait_(*this, std::chrono::seconds(interval_s))) {
      if (AppGone(*ops) || stop.load()) break;
      uint32_t id = 0;
      {
        std::shared_lock lock(link->link_lock);
        id = link->id;
      }
      std::map<uint32_t, BucketLink> links;
      if (ops->ListLinks(links, id) != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to list links");
        continue;
      }
      auto it = links.find(id);
      if (it == links.end() || it->second.state == BucketLinkState::kDeleting ||
          it->second.state == BucketLinkState::kDeleted) {
        ops->SetStopRunning();
      }
    }
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Stopped resync interval={} link={}", interval_s, LinkText(*link));
  });
}

}  // namespace s3link
