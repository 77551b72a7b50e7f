// The request half of the etcd client: the retry engine, the key operations, leases and watches.
#include <grpcpp/grpcpp.h>

#include <ostream>

#include "common/etcd/Client.h"
#include "common/etcd/ClientStubs.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodesApp.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"

namespace etcd {

namespace {

// One integer carries both gRPC's codes and the client's own: negative values and those from 100
// up lie outside gRPC's range of 0 to 16.
constexpr int32_t kNetErr = -2;
constexpr int32_t kNotMaster = -3;
constexpr int32_t kKeyNotFound = 100;
constexpr int32_t kKeyExists = 105;
constexpr int64_t kSlowCallMs = 1000;

// Transport-level failures worth another attempt on the same or a repaired channel.
bool IsRetried(int code) {
  // Success takes the default branch, as do NOT_FOUND, ALREADY_EXISTS, PERMISSION_DENIED and
  // FAILED_PRECONDITION, answers that another attempt would not change.
  switch (code) {
    case kNetErr:
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNIMPLEMENTED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
    // Repeated failures with this code mark the channel broken, and the Init that follows logs in
    // again, which is how an outdated token gets replaced.
    case grpc::StatusCode::UNAUTHENTICATED:
      return true;
    default:
      return false;
  }
}

// The compare that makes a write take effect only while this node owns the master key.
void AddMasterGuard(etcdserverpb::TxnRequest& txn, const std::string& key, const std::string& value) {
  // etcd evaluates the compare and applies the operations in one atomic step, so mastership cannot
  // change between check and write. If the master key is missing, the compare fails too.
  auto* cmp = txn.add_compare();
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_target(etcdserverpb::Compare::VALUE);
  cmp->set_key(key);
  cmp->set_value(value);
}

void AddPut(etcdserverpb::TxnRequest& txn, const std::string& key, const std::string& value, int64_t lease,
            bool prev_kv) {
  // Goes into the success branch; no failure branch is filled, so a failed compare changes
  // nothing. A lease of 0 ties the key to no lease, while with another one etcd deletes the key
  // when that lease ends.
  auto* put = txn.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  put->set_lease(lease);
  put->set_prev_kv(prev_kv);
}

void AddDelete(etcdserverpb::TxnRequest& txn, const std::string& key, bool prefix) {
  auto* del = txn.add_success()->mutable_request_delete_range();
  del->set_key(key);
  // Without a range end the request covers exactly the one key.
  if (prefix) del->set_range_end(Client::PrefixEnd(key));
}

void MakeRange(etcdserverpb::RangeRequest& request, const std::string& key, bool prefix) {
  request.set_key(key);
  if (prefix) {
    request.set_range_end(Client::PrefixEnd(key));
    request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
    request.set_sort_target(etcdserverpb::RangeRequest::KEY);
  }
}

}  // namespace

std::string Client::PrefixEnd(const std::string& key) {
  std::string end = key;
  while (!end.empty()) {
    // char may be signed, and 0xFF would then read as -1 and never match the test below.
    auto last = static_cast<unsigned char>(end.back());
    if (last != 0xFF) {
      // "/a/" becomes "/a0", as '0' follows '/'. For "a" followed by 0xFF the last byte is dropped
      // first and the end is "b".
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // Built with an explicit length, because the literal "\0" would give an empty string. etcd reads
  // this range end as no upper bound.
  return std::string(1, '\0');
}

bool Client::LocalIsMaster() const {
  // An application that is not a NodesApp, or has no local node yet, counts as not master, so its
  // calls without in_main get -3 on a broken channel.
  auto* napp = dynamic_cast<NodesApp*>(app);
  Node* node = napp ? napp->local_node() : nullptr;
  return node && node->is_master();
}

// A pass makes retry_limit - 1 attempts. With a limit of 3, a master calling without in_main on a
// working channel makes up to 2 attempts, repairs once and makes up to 2 more. With in_main a
// failed pass ends the call and the repair is left to the next one. The caller must not hold
// chan_lock, since Init takes it for writing.
Status Client::DoWithRetry(std::function<grpc::Status()> call, int line, const std::string& key, bool in_main) {
  Status last;
  bool repaired = false;
  for (;;) {
    if (chan_broken.load()) {
      if (!in_main && !LocalIsMaster()) return Status(kNotMaster, Status::kMsgMgmtNotMaster);
      // One repair per call: a channel that breaks again right after it gives up.
      if (repaired) return last;
      repaired = true;
      if (!Init()) return Status(kNetErr, Status::kMsgNetErr);
    }

    for (int i = 0; i < retry_limit - 1; i++) {
      // Taken anew for each attempt, so a repair by another thread can get in between two
      // attempts. call must therefore look up its stub on each run and not keep one from before.
      std::shared_lock<std::shared_mutex> lock(chan_lock);
      // Read after the lock is held, so waiting for a repair does not count as a slow call.
      const int64_t start = now_ms();
      grpc::Status result = call();
      const int64_t used = now_ms() - start;
      last = Status(result.error_code(), result.error_message());
      if (IsRetried(last.code)) {
        ORVU_LOG(LogTopic::kEtcd, kLogWarn,
                 "Got rpc err=({}, {}) leader={} in_main={} line={} key={} retry={} max_retry={} used={}ms",
                 last.code, last.message, leader_uri, in_main, line, key, i + 1, retry_limit - 1, used);
        // Mastership can be lost during the attempts. The caller then learns that instead of the
        // transport error, and the channel is not marked broken.
        if (!in_main && !LocalIsMaster()) return Status(kNotMaster, Status::kMsgMgmtNotMaster);
        continue;
      }
      // Exactly 1000 ms is not reported yet. Retried failures have their time in the warning
      // above.
      if (used > kSlowCallMs) {
        ORVU_LOG(LogTopic::kIoTimeo, kLogInfo,
                 "IOTIMEO \"err=({}, {}) leader={} in_main={} line={} key={} retry={} max_retry={} used={}ms\"",
                 last.code, last.message, leader_uri, in_main, line, key, i + 1, retry_limit - 1, used);
      }
      return last;
    }

    // The flag is atomic and needs no lock: taking chan_lock for writing here would wait for
    // every open watch, which holds it for reading for its whole life. The watches are cancelled
    // instead, so the repair that follows is not held off either.
    chan_broken.store(true);
    // Must follow the store: a watch registers itself first and tests the flag afterwards, so one
    // of the two sides notices the other.
    CancelWatches();
    if (in_main) return last;
  }
}

Status Client::Get(etcdserverpb::RangeResponse& response, const std::string& key, bool prefix, bool in_main) {
  etcdserverpb::RangeRequest request;
  MakeRange(request, key, prefix);
  return DoWithRetry(
      [&] {
        // gRPC allows a context to be used for one call only, hence a new one inside the lambda.
        grpc::ClientContext context;
        SetDeadline(context, true);
        response.Clear();
        // UNAVAILABLE is a retried code, so a missing stub ends up in the same repair path as a
        // dead connection.
        if (!stubs->kv_stub) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no channel");
        return stubs->kv_stub->Range(&context, request, &response);
      },
      __LINE__, key, in_main);
}

std::pair<Status, std::vector<char>> Client::Get(const std::string& key, bool in_main) {
  etcdserverpb::RangeResponse response;
  Status status = Get(response, key, false, in_main);
  if (!status.ok()) return {status, {}};
  // A missing key is not an RPC error: etcd returns an empty result, turned into 100 here. A key
  // with an empty value gives success and an empty vector.
  if (response.kvs_size() == 0) return {Status(kKeyNotFound, Status::kMsgKeyNotFound), {}};
  const std::string& value = response.kvs(0).value();
  return {status, std::vector<char>(value.begin(), value.end())};
}

std::pair<Status, std::map<std::string, std::vector<char>>> Client::List(const std::string& prefix, bool in_main) {
  etcdserverpb::RangeResponse response;
  Status status = Get(response, prefix, true, in_main);
  if (!status.ok()) return {status, {}};
  if (response.kvs_size() == 0) return {Status(kKeyNotFound, Status::kMsgKeyNotFound), {}};
  std::map<std::string, std::vector<char>> out;
  // Keys keep their prefix, and values may hold zero bytes. No match at all is reported as 100,
  // not as an empty map.
  for (const auto& kv : response.kvs()) out[kv.key()] = std::vector<char>(kv.value().begin(), kv.value().end());
  return {status, std::move(out)};
}

namespace {

// Sends a transaction built once; the answer lands in response.
std::function<grpc::Status()> TxnCall(Client* client, const etcdserverpb::TxnRequest& request,
                                      etcdserverpb::TxnResponse& response) {
  // The lambda keeps references to request and response, so both must live until DoWithRetry
  // returns; the callers hold them as locals around that call.
  return [client, &request, &response] {
    grpc::ClientContext context;
    client->SetDeadline(context, true);
    response.Clear();
    if (!client->stubs->kv_stub) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no channel");
    return client->stubs->kv_stub->Txn(&context, request, &response);
  };
}

}  // namespace

Status Client::Set(const std::string& key, const std::string& value, int64_t lease) {
  etcdserverpb::TxnRequest request;
  etcdserverpb::TxnResponse response;
  AddMasterGuard(request, master_key, master_value);
  AddPut(request, key, value, lease, false);
  // Passing false means that a node that is not master does not repair a broken channel for this
  // write; it gets -3 straight away.
  Status status = DoWithRetry(TxnCall(this, request, response), __LINE__, key, false);
  if (!status.ok()) return status;
  // A good status says only that the transaction ran. succeeded() tells whether the guard held; if
  // not, nothing was written and the master key holds another value or is gone.
  if (!response.succeeded()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Compare failed key={}", key);
    return Status(kNotMaster, Status::kMsgMgmtNotMaster);
  }
  return status;
}

Status Client::SimpleSet(const std::string& key, const std::string& value, int64_t lease, bool in_main) {
  etcdserverpb::TxnRequest request;
  etcdserverpb::TxnResponse response;
  // With no compare in the transaction etcd runs the success branch unconditionally, so this write
  // does not depend on who is master.
  AddPut(request, key, value, lease, false);
  Status status = DoWithRetry(TxnCall(this, request, response), __LINE__, key, in_main);
  if (!status.ok()) return status;
  if (!response.succeeded()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Set failed key={}", key);
    return Status(kNotMaster, Status::kMsgMgmtNotMaster);
  }
  return status;
}

Status Client::Add(const std::string& key, const std::string& value, int64_t lease, bool in_main) {
  etcdserverpb::TxnRequest request;
  etcdserverpb::TxnResponse response;
  auto* cmp = request.add_compare();
  cmp->set_result(etcdserverpb::Compare::EQUAL);
  cmp->set_target(etcdserverpb::Compare::VERSION);
  cmp->set_key(key);
  // etcd gives a key version 1 when it is created and resets it on deletion, so 0 means that it
  // does not exist. Of two nodes adding the same key at once, one wins and the other gets 105.
  cmp->set_version(0);
  AddPut(request, key, value, lease, true);
  Status status = DoWithRetry(TxnCall(this, request, response), __LINE__, key, in_main);
  if (!status.ok()) return status;
  if (!response.succeeded()) return Status(kKeyExists, Status::kMsgKeyAlreadyExists);
  return status;
}

Status Client::Remove(const std::string& key, bool prefix, bool in_main) {
  etcdserverpb::TxnRequest request;
  etcdserverpb::TxnResponse response;
  AddMasterGuard(request, master_key, master_value);
  // Deleting a key that is not there still succeeds. With prefix, "/a/" removes the keys from
  // "/a/" up to but not including "/a0".
  AddDelete(request, key, prefix);
  Status status = DoWithRetry(TxnCall(this, request, response), __LINE__, key, in_main);
  if (!status.ok()) return status;
  if (!response.succeeded()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Compare failed key={}", key);
    return Status(kNotMaster, Status::kMsgMgmtNotMaster);
  }
  return status;
}

Status Client::SimpleRemove(const std::string& key, bool prefix, bool in_main) {
  etcdserverpb::TxnRequest request;
  etcdserverpb::TxnResponse response;
  AddDelete(request, key, prefix);
  Status status = DoWithRetry(TxnCall(this, request, response), __LINE__, key, in_main);
  if (!status.ok()) return status;
  if (!response.succeeded()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Compare failed key={}", key);
    return Status(kNotMaster, Status::kMsgMgmtNotMaster);
  }
  return status;
}

Status Client::LeaseGrant(int ttl, int64_t id) {
  etcdserverpb::LeaseGrantRequest request;
  etcdserverpb::LeaseGrantResponse response;
  request.set_ttl(ttl);
  // With 0 etcd picks the id itself. The answer is not handed to the caller, so a lease that is to
  // be renewed or attached to keys needs an id chosen beforehand.
  if (id != 0) request.set_id(id);
  grpc::ClientContext context;
  SetDeadline(context, true);
  std::shared_lock<std::shared_mutex> lock(chan_lock);
  if (!stubs->lease_stub) return Status(kNetErr, Status::kMsgNetErr);
  // A single attempt outside DoWithRetry: a failure neither repeats nor marks the channel broken.
  grpc::Status result = stubs->lease_stub->LeaseGrant(&context, request, &response);
  return Status(result.error_code(), result.error_message());
}

Status Client::LeaseKeepAlive(int64_t id) {
  // Tested before the lock is taken, so a keepalive returns at once instead of waiting behind a
  // repair.
  if (chan_broken.load()) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Ignore lease keepalive as channel has problem");
    return Status(kNetErr, "Channel has problem");
  }
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(id);
  grpc::ClientContext context;
  SetDeadline(context, true);
  std::shared_lock<std::shared_mutex> lock(chan_lock);
  if (!stubs->lease_stub) return Status(kNetErr, Status::kMsgNetErr);
  auto stream = stubs->lease_stub->LeaseKeepAlive(&context);
  if (!stream->Write(request)) {
    // Finishing a stream the peer never took would block; cancelling ends it at once.
    context.TryCancel();
    stream->Finish();
    return Status(kNetErr, Status::kMsgNetErr);
  }
  // Closes the sending side after the one request, which lets the server end the stream so that
  // Finish can return.
  stream->WritesDone();
  etcdserverpb::LeaseKeepAliveResponse response;
  bool got = stream->Read(&response);
  grpc::Status result = stream->Finish();
  // Checked before the answer: a failed stream leaves ttl at its default of 0, which would pass
  // for an expired lease.
  if (!result.ok()) return Status(result.error_code(), result.error_message());
  if (!got || response.ttl() == 0) return Status(grpc::StatusCode::NOT_FOUND, "Lease expired");
  return Status();
}

void Client::CancelWatches() {
  // Takes watch_mutex_ alone, as an open watch holds chan_lock. The contexts live on the watching
  // threads' stacks and are erased under this mutex, so a pointer found in the set is still valid.
  std::lock_guard<std::mutex> guard(watch_mutex_);
  for (auto* context : watches_) context->TryCancel();
}

void Client::Watch(const std::string& key, int start_revision, bool prefix) {
  etcdserverpb::WatchRequest request;
  auto* create = request.mutable_create_request();
  create->set_key(key);
  if (prefix) create->set_range_end(PrefixEnd(key));
  create->set_start_revision(start_revision);
  create->set_prev_kv(true);

  // Gets no deadline, since one would end the watch after timeout_s; the calling thread stays
  // blocked until the stream fails or is cancelled.
  grpc::ClientContext context;
  std::shared_lock<std::shared_mutex> lock(chan_lock);
  if (!stubs->watch_stub) return;
  {
    // Held only for the insertion. Kept through the read loop, it would block CancelWatches, the
    // very call that has to end the loop.
    std::lock_guard<std::mutex> guard(watch_mutex_);
    watches_.insert(&context);
  }
  // A repair that began before the watch was registered finds it cancelled from the start.
  if (chan_broken.load()) context.TryCancel();
  {
    auto stream = stubs->watch_stub->Watch(&context);
    stream->Write(request);
    etcdserverpb::WatchResponse response;
    std::ostream& out = *watch_out;
    while (stream->Read(&response)) {
      // The answer that confirms the watch has no events and prints nothing. With prefix, the
      // event's key can differ from the watched one, so both are written.
      for (const auto& event : response.events()) {
        out << "\tkey: " << key << std::endl;
        out << "\te.key: " << event.kv().key() << std::endl;
        out << "\tevents_size: " << response.events_size() << std::endl;
      }
    }
    context.TryCancel();
    stream->Finish();
  }
  // Erased before the context is destroyed at the end of the function; otherwise CancelWatches
  // could reach a dead pointer.
  std::lock_guard<std::mutex> guard(watch_mutex_);
  watches_.erase(&context);
}

}  // namespace etcd
