// The requests through which the end-to-end tests of tiering runs drive and watch server n of
// their cluster: what the management node pushes (flush-now, abort, a directory's rule, a file's
// hot size) and the run record a client reads.
#pragma once

#include <cstdint>
#include <memory>

class NetMessage;
struct TieringRecord;

namespace e2e {

class MdsCluster;

// The reply value of req sent from the test mgr's own connection; -1 without a SimpleIntMsg
// reply.
int FromMgr(MdsCluster& cluster, NetMessage& req, unsigned n);
// The current record of tiering rule tid on server n, as a client sees it; null when the server
// answers none or more than one.
std::shared_ptr<TieringRecord> TieringStat(MdsCluster& cluster, unsigned n, uint32_t tid);

}  // namespace e2e
