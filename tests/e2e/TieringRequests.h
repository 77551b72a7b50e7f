// The requests through which the end-to-end tests of tiering runs drive and watch server n of
// their cluster: what the management node pushes (flush-now, abort, a directory's rule, a file's
// hot size) and the run record a client reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/EntryInfo.h"

class NetMessage;
struct TieringRecord;

namespace testpeers {
class TestClient;
}

namespace e2e {

class MdsCluster;

// The reply value of req sent from the test mgr's own connection; -1 without a SimpleIntMsg
// reply.
int FromMgr(MdsCluster& cluster, NetMessage& req, unsigned n);
// The current record of tiering rule tid on server n, as a client sees it; null when the server
// answers none or more than one.
std::shared_ptr<TieringRecord> TieringStat(MdsCluster& cluster, unsigned n, uint32_t tid);

// A file of a tiering rule's directory as a client of server 1 made it and holds it open for
// writing: its entry, its targets in stripe order, its chunk size and the handle.
struct RuleFile {
  EntryInfo file;
  std::vector<uint16_t> stripe;
  uint64_t chunk_size = 0;
  std::string fh;
};
// The mirrored directory "cold" (entry id dir_id) of the pair's server 1, bound to rule by the
// mgr, and in it the file `name` that client (node id client_id, listed with the mgr here) makes
// on targets with the directory's chunk size and opens S3-aware for writing. False with *error
// set when a step failed.
bool OpenRuleFile(MdsCluster& cluster, testpeers::TestClient& client, uint32_t client_id, const std::string& dir_id,
                  uint32_t rule, const std::string& name, const std::vector<uint16_t>& targets, RuleFile* out,
                  std::string* error);
// The client's close of it, maxidx the last chunk index written: the server learns the size from
// the targets' answers. False with *error set when it failed.
bool CloseRuleFile(MdsCluster& cluster, testpeers::TestClient& client, uint32_t client_id, const RuleFile& f,
                   uint32_t maxidx, std::string* error);

}  // namespace e2e
