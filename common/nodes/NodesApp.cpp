#include "common/nodes/NodesApp.h"

#include "common/nodes/NicDetectorV2.h"
#include "common/nodes/SocketConnDetector.h"
#include "common/threading/AbstractApp.h"

NodesApp* NodesApp::OfCurrentThread() { return dynamic_cast<NodesApp*>(Thread::CurrentApp()); }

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
