#include "common/net/sock/RDMASocket.h"

#include "common/toolkit/Log.h"

bool RDMASocket::RDMADevicesExist() { return false; }

void RDMASocket::RDMAForkInitOnce() {}

int RDMASocket::QueryHcaState(void* device) {
  if (device == nullptr) return 1;
  // Without a verbs layer no device context can be queried.
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to query port for device with ib verbs");
  return 1;
}

int RDMASocket::QueryHcaLinkLayer(void* device) {
  if (device == nullptr) return 0;
  ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to query port for device with ib verbs");
  return 1;
}
