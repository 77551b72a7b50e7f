/*
 * Forwards work to the detectors that the application's virtual getters return, and drops it when
 * a getter returns null, so callers need no check of their own. The static helpers turn an array
 * of bit numbers into a sized bit set.
 */
#include "common/nodes/NodesApp.h"

#include "common/net/message/BitStore.h"
#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/AppCast.h"

NodesApp* NodesApp::OfCurrentThread() { return CurrentAppAs<NodesApp>(); }

bool NodesApp::HasNicDetector() { return GetNicDetector() != nullptr; }

void NodesApp::AddDetectPool(NodeConnPool* pool) {
  if (NicDetectorV2* detector = GetNicDetector()) detector->AddDetectPool(pool);
}

void NodesApp::BackupDelNode(std::shared_ptr<Node> node) {
  if (NicDetectorV2* detector = GetNicDetector()) detector->BackupDelNode(std::move(node));
}

void NodesApp::AddFailedPeerNics(const std::set<NicAddress*>& nics) {
  if (SocketConnDetector* detector = getSocketConndetector()) detector->AddFailedPeerNics(nics);
}

// Zero comes back for an empty array and also for one holding only bit 0, so callers that must
// tell them apart test count.
unsigned NodesApp::GetHighestBitInFeatures(const unsigned* bits, unsigned count) {
  unsigned highest = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (bits[i] > highest) highest = bits[i];
  }
  return highest;
}

void NodesApp::ConvertFeaturesToBitStore(const unsigned* bits, unsigned count, BitStore* out) {
  // Bits 3 and 40 give highest 40 and a requested size of 41.
  const unsigned highest = GetHighestBitInFeatures(bits, count);
  // A bit number the set cannot hold leaves the smallest set rather than none.
  if (count == 0 || highest >= BitStore::kMaxBits || !out->SetSize(highest + 1)) out->SetSize(32);
  out->ClearBits();
  for (unsigned i = 0; i < count; ++i) out->SetBit(bits[i], true);
}
