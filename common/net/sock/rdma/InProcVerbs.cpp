/*
 * Simulates an RDMA device, its connection manager and its verbs inside one process, with plain
 * memory copies in place of network transfers. Opaque handles are casts of pointers to internal
 * objects, and a single non-recursive mutex guards the shared state. Connect creates a child id
 * for the listener, Accept links the two queue pairs, and PostSend and PostRecv then move bytes
 * and queue completions for PollCq. Connection events and completion notices each pair a queue
 * entry with one eventfd count, so callers can wait on a descriptor. Destroy calls detach or mark
 * objects but leave them in their stores, which keeps the raw pointers between them valid.
 */
#include "common/net/sock/rdma/InProcVerbs.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rdma {

// Owns the private data bytes that info.private_data points into, so that pointer is good only
// until AckCmEvent deletes the event.
struct InProcVerbs::Event {
  CmEventInfo info;
  std::vector<uint8_t> data;
};

// The eventfd count and the queue grow together: PushEvent adds one to each and GetCmEvent takes
// one from each.
struct InProcVerbs::Chan {
  int fd = -1;
  std::deque<Event*> queue;
};

struct InProcVerbs::Id {
  Chan* chan = nullptr;
  bool bound_to_device = false;
  bool listening = false;
  bool connected = false;
  // Set once by DestroyId and never cleared. The object itself stays allocated because a peer may
  // still point to it.
  bool destroyed = false;
  sockaddr_in src{};
  sockaddr_in dst{};
  void* context = nullptr;
  QpObj* qp = nullptr;
  // The other end of the connection, set on both sides by Connect. Reject clears it, but a
  // disconnect or DestroyId does not, so check destroyed before relying on it.
  Id* peer = nullptr;
  uint8_t tos = 0;
};

struct InProcVerbs::PdObj {
  int unused = 0;
};

struct InProcVerbs::MrObj {
  PdObj* pd = nullptr;
  uintptr_t addr = 0;
  size_t len = 0;
  int access = 0;
  // Serves as both local and remote key. The access bits decide what each use may do.
  uint32_t key = 0;
};

struct InProcVerbs::CompCh {
  int fd = -1;
  std::deque<CqObj*> queue;
};

struct InProcVerbs::CqObj {
  CompCh* chan = nullptr;
  std::deque<Wc> wcs;
  // One-shot: the next completion pushed while this is set sends a notice and clears it.
  bool armed = false;
};

struct InProcVerbs::QpObj {
  uint32_t num = 0;
  PdObj* pd = nullptr;
  CqObj* send_cq = nullptr;
  CqObj* recv_cq = nullptr;
  QpState state = QpState::kInit;
  bool sig_all = true;
  uint32_t max_send_wr = 0;
  // Null until Accept, and null again once either side calls DestroyQp.
  QpObj* peer = nullptr;
  std::deque<std::pair<uint64_t, Sge>> recvs;
  // SENDs that arrived while no receive was posted: sender, its wr id, signaled, bytes.
  struct Inbound {
    QpObj* from;
    uint64_t wr_id;
    bool signaled;
    std::vector<uint8_t> data;
  };
  std::deque<Inbound> inbound;
  // Length of each SEND handed to PostSend, recorded before validation, so flushed and failed ones
  // appear too.
  std::vector<uint32_t> send_lens;
  // Number of chained requests in each PostSend call that was not failed by injection.
  std::vector<size_t> post_sizes;
};

namespace {
// Unchecked cast between a public handle and the object behind it. Passing a handle of another
// kind is undefined behaviour.
template <typename To, typename From>
To* As(From* p) {
  return reinterpret_cast<To*>(p);
}

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t rc = write(fd, &one, sizeof(one));
  (void)rc;
}

bool Reachable(const in_addr& a) {
  uint32_t h = ntohl(a.s_addr);
  return (h >> 24) == 127;
}
}  // namespace

InProcVerbs::InProcVerbs() = default;

// Frees events still waiting in a channel. One already handed out by GetCmEvent has left the queue
// and is freed only by AckCmEvent. Descriptors closed earlier read -1 and are not closed twice.
InProcVerbs::~InProcVerbs() {
  for (auto& c : chans_) {
    for (Event* e : c->queue) delete e;
    if (c->fd >= 0) close(c->fd);
  }
  for (auto& c : comp_store_) {
    if (c->fd >= 0) close(c->fd);
  }
}

// Replaces any earlier setting for the same operation instead of adding to it. A count of zero or
// less injects nothing.
void InProcVerbs::FailNext(Op op, int err, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_[op] = {err, times};
}

// Applies to the next receive that is filled successfully, on whichever queue pair that happens,
// and then resets to success.
void InProcVerbs::FailNextRecvCompletion(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  next_recv_status_ = status;
}

// Call with the mutex held. With times set to 2, the first two calls set errno and return true,
// the second also erases the entry, and the third returns false.
bool InProcVerbs::Injected(Op op) {
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.second <= 0) return false;
  errno = it->second.first;
  if (--it->second.second == 0) failures_.erase(it);
  return true;
}

void InProcVerbs::SetPort(PortState state, LinkLayer layer) {
  std::lock_guard<std::mutex> lock(mu_);
  port_state_ = state;
  link_layer_ = layer;
}

// Call with the mutex held. Deregistration removes the key from this map, so a stale key yields
// null even though the region object still exists.
InProcVerbs::MrObj* InProcVerbs::FindMr(uint32_t key) {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : it->second;
}

// Returns -1 for an unknown key, which keeps it distinct from a region registered with no access
// bits.
int InProcVerbs::KeyAccess(uint32_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  MrObj* mr = FindMr(key);
  return mr != nullptr ? mr->access : -1;
}

size_t InProcVerbs::RegisteredLength(uint32_t key) {
  std::lock_guard<std::mutex> lock(mu_);
  MrObj* mr = FindMr(key);
  return mr != nullptr ? mr->len : 0;
}

size_t InProcVerbs::LivePds() {
  std::lock_guard<std::mutex> lock(mu_);
  return pds_.size();
}

std::vector<uint32_t> InProcVerbs::SendLengths(Qp* qp) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<QpObj>(qp)->send_lens;
}

std::vector<size_t> InProcVerbs::PostSizes(Qp* qp) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<QpObj>(qp)->post_sizes;
}

uint32_t InProcVerbs::MaxSendWr(Qp* qp) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<QpObj>(qp)->max_send_wr;
}

// The address of a member acts as the device handle. No lock is taken, so methods that already
// hold the mutex can call this.
Context* InProcVerbs::device() { return As<Context>(&device_tag_); }

int InProcVerbs::DeviceCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return device_count_;
}

// Connection manager.

CmChannel* InProcVerbs::CreateEventChannel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kCreateEventChannel)) return nullptr;
  auto c = std::make_unique<Chan>();
  // In semaphore mode each read takes exactly one count. Without it, one read would drain the
  // counter and leave further events queued behind a descriptor that no longer polls readable.
  c->fd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
  if (c->fd < 0) return nullptr;
  chans_.push_back(std::move(c));
  return As<CmChannel>(chans_.back().get());
}

// The channel object stays in its store with fd at -1. Ids still attached to it can keep running,
// and PushEvent drops whatever they would have reported.
void InProcVerbs::DestroyEventChannel(CmChannel* ch) {
  std::lock_guard<std::mutex> lock(mu_);
  Chan* c = As<Chan>(ch);
  for (Event* e : c->queue) delete e;
  c->queue.clear();
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
}

int InProcVerbs::EventChannelFd(CmChannel* ch) { return As<Chan>(ch)->fd; }

CmId* InProcVerbs::CreateId(CmChannel* ch) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kCreateId)) return nullptr;
  auto id = std::make_unique<Id>();
  id->chan = As<Chan>(ch);
  ids_.push_back(std::move(id));
  return As<CmId>(ids_.back().get());
}

int InProcVerbs::DestroyId(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  Id* id = As<Id>(cmId);
  if (id->destroyed) {
    errno = EINVAL;
    return -1;
  }
  // The peer is told of the disconnect, but this id gets no event of its own, since its owner is
  // giving it up.
  DisconnectLocked(id, false);
  if (id->listening) listeners_.erase(ntohs(id->src.sin_port));
  id->destroyed = true;
  id->context = nullptr;
  return 0;
}

// A port counts as taken only if an id is listening on it; one that is merely bound does not
// conflict. Port 0 takes the next number from the internal counter.
int InProcVerbs::BindAddr(CmId* cmId, const sockaddr_in& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  Id* id = As<Id>(cmId);
  if (Injected(Op::kBindAddr)) return -1;
  if (addr.sin_addr.s_addr != INADDR_ANY && !Reachable(addr.sin_addr)) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  uint16_t port = ntohs(addr.sin_port);
  if (port != 0 && listeners_.count(port) != 0) {
    errno = EADDRINUSE;
    return -1;
  }
  id->src = addr;
  id->src.sin_family = AF_INET;
  if (port == 0) id->src.sin_port = htons(next_port_++);
  // A wildcard bind names no device, as with the real connection manager.
  id->bound_to_device = addr.sin_addr.s_addr != INADDR_ANY;
  return 0;
}

int InProcVerbs::Listen(CmId* cmId, int backlog) {
  (void)backlog;
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kListen)) return -1;
  Id* id = As<Id>(cmId);
  id->listening = true;
  listeners_[ntohs(id->src.sin_port)] = id;
  return 0;
}

// Call with the mutex held. The event is queued and signaled under the lock, so a woken reader
// waits for the mutex and then finds it. Events for a closed channel are dropped silently.
void InProcVerbs::PushEvent(Id* id, CmEventType type, CmId* listenId, const void* data, size_t len) {
  if (id->chan == nullptr || id->chan->fd < 0) return;
  auto* e = new Event();
  e->info.type = type;
  e->info.id = As<CmId>(id);
  e->info.listen_id = listenId;
  if (data != nullptr && len > 0) {
    // Copies the bytes, so the caller's buffer may go away as soon as the call returns.
    e->data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + len);
    e->info.private_data = e->data.data();
    e->info.private_data_len = static_cast<uint8_t>(len);
  }
  id->chan->queue.push_back(e);
  Signal(id->chan->fd);
}

// An unreachable address still returns 0 and is reported as a kAddrError event. Only an injected
// failure returns -1.
int InProcVerbs::ResolveAddr(CmId* cmId, const sockaddr_in& dst, int timeoutMs) {
  (void)timeoutMs;
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kResolveAddr)) return -1;
  Id* id = As<Id>(cmId);
  if (!Reachable(dst.sin_addr)) {
    PushEvent(id, CmEventType::kAddrError, nullptr, nullptr, 0);
    return 0;
  }
  id->dst = dst;
  if (id->src.sin_port == 0) id->src.sin_port = htons(next_port_++);
  if (id->src.sin_addr.s_addr == INADDR_ANY) id->src.sin_addr = dst.sin_addr;
  id->src.sin_family = AF_INET;
  // From here on IdVerbs returns the device and CreateQp accepts this id.
  id->bound_to_device = true;
  PushEvent(id, CmEventType::kAddrResolved, nullptr, nullptr, 0);
  return 0;
}

int InProcVerbs::ResolveRoute(CmId* cmId, int timeoutMs) {
  (void)timeoutMs;
  std::lock_guard<std::mutex> lock(mu_);
  PushEvent(As<Id>(cmId), CmEventType::kRouteResolved, nullptr, nullptr, 0);
  return 0;
}

int InProcVerbs::SetTypeOfService(CmId* cmId, uint8_t tos) {
  std::lock_guard<std::mutex> lock(mu_);
  As<Id>(cmId)->tos = tos;
  return 0;
}

uint8_t InProcVerbs::TypeOfService(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<Id>(cmId)->tos;
}

// Blocks in read unless the descriptor was made non-blocking. The mutex is taken only afterwards,
// because holding it while waiting would stop PushEvent from ever supplying the event. On success
// the caller owns the event and must pass it to AckCmEvent.
int InProcVerbs::GetCmEvent(CmChannel* ch, CmEvent** ev, CmEventInfo* info) {
  Chan* c = As<Chan>(ch);
  uint64_t v = 0;
  for (;;) {
    ssize_t n = read(c->fd, &v, sizeof(v));
    if (n == sizeof(v)) break;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (c->queue.empty()) {
    errno = EAGAIN;
    return -1;
  }
  Event* e = c->queue.front();
  c->queue.pop_front();
  *ev = As<CmEvent>(e);
  *info = e->info;
  return 0;
}

int InProcVerbs::AckCmEvent(CmEvent* ev) {
  delete As<Event>(ev);
  return 0;
}

// With no live listener on the port, the call still returns 0 and the refusal arrives as a
// kRejected event. Listeners are looked up by port alone.
int InProcVerbs::Connect(CmId* cmId, const ConnParam& param) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kConnect)) return -1;
  Id* id = As<Id>(cmId);
  auto it = listeners_.find(ntohs(id->dst.sin_port));
  if (it == listeners_.end() || it->second->destroyed) {
    PushEvent(id, CmEventType::kRejected, nullptr, nullptr, 0);
    return 0;
  }
  Id* listener = it->second;
  auto child = std::make_unique<Id>();
  // The child reports on the listener's channel, which is where its connect request and later
  // events appear.
  child->chan = listener->chan;
  child->bound_to_device = true;
  // Addresses are mirrored: if the active side goes from port 50000 to port 7000, the child has
  // source 7000 and destination 50000.
  child->src = id->dst;
  child->dst = id->src;
  child->peer = id;
  id->peer = child.get();
  ids_.push_back(std::move(child));
  PushEvent(ids_.back().get(), CmEventType::kConnectRequest, As<CmId>(listener), param.private_data,
            param.private_data_len);
  return 0;
}

int InProcVerbs::Accept(CmId* cmId, const ConnParam& param) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kAccept)) return -1;
  Id* child = As<Id>(cmId);
  Id* active = child->peer;
  // CreateQp must have run on both ids before Accept. A missing peer means the request was
  // rejected, and a destroyed one means the connecting side gave up.
  if (active == nullptr || active->destroyed || child->qp == nullptr || active->qp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  child->qp->peer = active->qp;
  active->qp->peer = child->qp;
  child->qp->state = QpState::kRts;
  active->qp->state = QpState::kRts;
  child->connected = active->connected = true;
  // Only the connecting side receives the acceptor's private data.
  PushEvent(active, CmEventType::kEstablished, nullptr, param.private_data, param.private_data_len);
  PushEvent(child, CmEventType::kEstablished, nullptr, nullptr, 0);
  return 0;
}

// Unlinks both ends, so a later Accept on this child fails with EINVAL.
int InProcVerbs::Reject(CmId* cmId, const void* privateData, uint8_t len) {
  std::lock_guard<std::mutex> lock(mu_);
  Id* child = As<Id>(cmId);
  if (child->peer != nullptr && !child->peer->destroyed) {
    PushEvent(child->peer, CmEventType::kRejected, nullptr, privateData, len);
    child->peer->peer = nullptr;
  }
  child->peer = nullptr;
  return 0;
}

// Call with the mutex held. Clearing connected on each side makes a second call a no-op, so each
// end sees at most one disconnect. Queue pairs go to error before the event is queued, so flushed
// completions are already there when the event is read.
void InProcVerbs::DisconnectLocked(Id* id, bool notifySelf) {
  if (!id->connected) return;
  Id* peer = id->peer;
  id->connected = false;
  if (id->qp != nullptr) ToError(id->qp);
  if (notifySelf) PushEvent(id, CmEventType::kDisconnected, nullptr, nullptr, 0);
  if (peer != nullptr && peer->connected) {
    peer->connected = false;
    if (peer->qp != nullptr) ToError(peer->qp);
    if (!peer->destroyed) PushEvent(peer, CmEventType::kDisconnected, nullptr, nullptr, 0);
  }
}

int InProcVerbs::Disconnect(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kDisconnect)) return -1;
  Id* id = As<Id>(cmId);
  if (!id->connected) {
    errno = EINVAL;
    return -1;
  }
  DisconnectLocked(id, true);
  return 0;
}

// Unlike Disconnect, this ignores injected failures and does nothing when the id is not connected.
void InProcVerbs::BreakConnection(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  DisconnectLocked(As<Id>(cmId), true);
}

int InProcVerbs::CreateQp(CmId* cmId, Pd* pd, const QpInitAttr& attr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kCreateQp)) return -1;
  Id* id = As<Id>(cmId);
  // The id needs a device from ResolveAddr, Connect or a non-wildcard bind, and may hold only one
  // queue pair at a time.
  if (!id->bound_to_device || id->qp != nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto qp = std::make_unique<QpObj>();
  qp->num = next_qp_num_++;
  qp->pd = As<PdObj>(pd);
  qp->send_cq = As<CqObj>(attr.send_cq);
  qp->recv_cq = As<CqObj>(attr.recv_cq);
  qp->sig_all = attr.sq_sig_all;
  qp->max_send_wr = attr.max_send_wr;
  id->qp = qp.get();
  qp_store_.push_back(std::move(qp));
  return 0;
}

// Posted receives are dropped without flush completions, unlike in ToError. The surviving peer
// loses its link, so its next PostSend moves it to error and flushes.
void InProcVerbs::DestroyQp(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  Id* id = As<Id>(cmId);
  if (id->qp == nullptr) return;
  id->qp->state = QpState::kErr;
  if (id->qp->peer != nullptr) id->qp->peer->peer = nullptr;
  id->qp->peer = nullptr;
  id->qp->recvs.clear();
  id->qp = nullptr;
}

Context* InProcVerbs::IdVerbs(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<Id>(cmId)->bound_to_device ? device() : nullptr;
}

Qp* InProcVerbs::IdQp(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<Qp>(As<Id>(cmId)->qp);
}

void* InProcVerbs::IdContext(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<Id>(cmId)->context;
}

void InProcVerbs::SetIdContext(CmId* cmId, void* ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  Id* id = As<Id>(cmId);
  if (!id->destroyed) id->context = ctx;
}

sockaddr_in InProcVerbs::IdSrcAddr(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<Id>(cmId)->src;
}

sockaddr_in InProcVerbs::IdDstAddr(CmId* cmId) {
  std::lock_guard<std::mutex> lock(mu_);
  return As<Id>(cmId)->dst;
}

// Verbs.

int InProcVerbs::QueryPort(Context* ctx, uint8_t port, PortState* state, LinkLayer* layer) {
  std::lock_guard<std::mutex> lock(mu_);
  // The simulated device has a single port, numbered 1.
  if (ctx != device() || port != 1) {
    errno = EINVAL;
    return -1;
  }
  *state = port_state_;
  *layer = link_layer_;
  return 0;
}

int InProcVerbs::NumCompVectors(Context* ctx) {
  (void)ctx;
  return 4;
}

Pd* InProcVerbs::AllocPd(Context* ctx) {
  (void)ctx;
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kAllocPd)) return nullptr;
  pd_store_.push_back(std::make_unique<PdObj>());
  pds_.insert(pd_store_.back().get());
  return As<Pd>(pd_store_.back().get());
}

int InProcVerbs::DeallocPd(Pd* pd) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second call for the same domain finds nothing to erase, sets errno and yields -1 through the
  // comma operator.
  return pds_.erase(As<PdObj>(pd)) == 1 ? 0 : (errno = EINVAL, -1);
}

// Records the address range without touching it. The memory must stay valid while the key is in
// use, since transfers copy straight to and from it.
Mr* InProcVerbs::RegMr(Pd* pd, void* addr, size_t len, int access) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kRegMr)) return nullptr;
  if (pds_.count(As<PdObj>(pd)) == 0) {
    errno = EINVAL;
    return nullptr;
  }
  auto mr = std::make_unique<MrObj>();
  mr->pd = As<PdObj>(pd);
  mr->addr = reinterpret_cast<uintptr_t>(addr);
  mr->len = len;
  mr->access = access;
  // Taken from a counter, so a key that was deregistered does not come to name a newer region.
  mr->key = next_key_++;
  keys_[mr->key] = mr.get();
  mr_store_.push_back(std::move(mr));
  return As<Mr>(mr_store_.back().get());
}

int InProcVerbs::DeregMr(Mr* mr) {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.erase(As<MrObj>(mr)->key) == 1 ? 0 : (errno = EINVAL, -1);
}

uint32_t InProcVerbs::MrLkey(Mr* mr) { return As<MrObj>(mr)->key; }
uint32_t InProcVerbs::MrRkey(Mr* mr) { return As<MrObj>(mr)->key; }
Pd* InProcVerbs::MrPd(Mr* mr) { return As<Pd>(As<MrObj>(mr)->pd); }

CompChannel* InProcVerbs::CreateCompChannel(Context* ctx) {
  (void)ctx;
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kCreateCompChannel)) return nullptr;
  auto c = std::make_unique<CompCh>();
  c->fd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
  if (c->fd < 0) return nullptr;
  comp_store_.push_back(std::move(c));
  return As<CompChannel>(comp_store_.back().get());
}

int InProcVerbs::DestroyCompChannel(CompChannel* ch) {
  std::lock_guard<std::mutex> lock(mu_);
  CompCh* c = As<CompCh>(ch);
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  return 0;
}

int InProcVerbs::CompChannelFd(CompChannel* ch) { return As<CompCh>(ch)->fd; }

Cq* InProcVerbs::CreateCq(Context* ctx, int cqe, CompChannel* ch, int vector) {
  (void)ctx;
  (void)cqe;
  (void)vector;
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kCreateCq)) return nullptr;
  auto cq = std::make_unique<CqObj>();
  cq->chan = As<CompCh>(ch);
  cq_store_.push_back(std::move(cq));
  return As<Cq>(cq_store_.back().get());
}

// Detaching the channel stops further notices. Queue pairs may still hold this queue, and
// completions they push later simply collect in it.
int InProcVerbs::DestroyCq(Cq* cq) {
  std::lock_guard<std::mutex> lock(mu_);
  As<CqObj>(cq)->wcs.clear();
  As<CqObj>(cq)->chan = nullptr;
  return 0;
}

// Completions already queued do not trigger a notice, so poll once more after arming or they may
// sit unnoticed until another arrives.
int InProcVerbs::ReqNotifyCq(Cq* cq) {
  std::lock_guard<std::mutex> lock(mu_);
  As<CqObj>(cq)->armed = true;
  return 0;
}

// Waits like GetCmEvent, with the read outside the mutex so that PushWc can run. The notice says
// only that the queue had a completion; PollCq must still collect it.
int InProcVerbs::GetCqEvent(CompChannel* ch, Cq** cq) {
  CompCh* c = As<CompCh>(ch);
  uint64_t v = 0;
  for (;;) {
    ssize_t n = read(c->fd, &v, sizeof(v));
    if (n == sizeof(v)) break;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (c->queue.empty()) {
    errno = EAGAIN;
    return -1;
  }
  *cq = As<Cq>(c->queue.front());
  c->queue.pop_front();
  return 0;
}

void InProcVerbs::AckCqEvents(Cq* cq, unsigned n) {
  (void)cq;
  (void)n;
}

// Hands out completions oldest first, up to n, and returns 0 when there are none. Polling does not
// change whether the queue is armed.
int InProcVerbs::PollCq(Cq* cq, int n, Wc* wc) {
  std::lock_guard<std::mutex> lock(mu_);
  CqObj* c = As<CqObj>(cq);
  int got = 0;
  while (got < n && !c->wcs.empty()) {
    wc[got++] = c->wcs.front();
    c->wcs.pop_front();
  }
  return got;
}

// Call with the mutex held. Ten completions pushed to an armed queue give one notice, because the
// first push disarms it.
void InProcVerbs::PushWc(CqObj* cq, const Wc& wc) {
  if (cq == nullptr) return;
  cq->wcs.push_back(wc);
  if (cq->armed && cq->chan != nullptr && cq->chan->fd >= 0) {
    cq->armed = false;
    cq->chan->queue.push_back(cq);
    Signal(cq->chan->fd);
  }
}

// Call with the mutex held. Repeated calls do nothing, so nothing is flushed twice. Receives are
// flushed in the order they were posted.
void InProcVerbs::ToError(QpObj* qp) {
  if (qp->state == QpState::kErr) return;
  qp->state = QpState::kErr;
  while (!qp->recvs.empty()) {
    PushWc(qp->recv_cq, Wc{qp->recvs.front().first, kWcWrFlushErr, WcOpcode::kRecv, 0});
    qp->recvs.pop_front();
  }
  // SENDs still waiting here can no longer be received, so each sender that is not itself in error
  // gets a retry-exceeded completion. The sender's state is left alone.
  for (auto& in : qp->inbound) {
    if (in.from != nullptr && in.from->state != QpState::kErr) {
      PushWc(in.from->send_cq, Wc{in.wr_id, kWcRetryExcErr, WcOpcode::kSend, 0});
    }
  }
  qp->inbound.clear();
}

// Call with the mutex held, a linked peer and at least one receive posted there. Each call uses up
// one receive, even when delivery fails.
void InProcVerbs::DeliverSend(QpObj* from, uint64_t wrId, bool signaled, const std::vector<uint8_t>& data) {
  QpObj* to = from->peer;
  auto [recvId, sge] = to->recvs.front();
  to->recvs.pop_front();
  MrObj* mr = FindMr(sge.lkey);
  // The whole receive buffer must lie inside a writable region of the receiver's protection
  // domain. Sending 100 bytes into a 64-byte receive fails: the receiver gets kWcLocLenErr, the
  // sender gets kWcRetryExcErr, and both queue pairs go to error.
  bool fits = data.size() <= sge.length && mr != nullptr && (mr->access & kAccessLocalWrite) && mr->pd == to->pd &&
              sge.addr >= mr->addr && sge.addr + sge.length <= mr->addr + mr->len;
  if (!fits) {
    // Pushed before ToError so that the failing receive completes ahead of the flushed ones behind
    // it.
    PushWc(to->recv_cq, Wc{recvId, kWcLocLenErr, WcOpcode::kRecv, 0});
    ToError(to);
    PushWc(from->send_cq, Wc{wrId, kWcRetryExcErr, WcOpcode::kSend, 0});
    ToError(from);
    return;
  }
  if (!data.empty()) std::memcpy(reinterpret_cast<void*>(sge.addr), data.data(), data.size());
  // An injected status changes only what the receiver sees. The bytes are already copied and the
  // sender still completes with success.
  int status = next_recv_status_;
  next_recv_status_ = kWcSuccess;
  PushWc(to->recv_cq, Wc{recvId, status, WcOpcode::kRecv, static_cast<uint32_t>(data.size())});
  if (status != kWcSuccess) ToError(to);
  if (signaled || from->sig_all) PushWc(from->send_cq, Wc{wrId, kWcSuccess, WcOpcode::kSend, 0});
}

int InProcVerbs::PostRecv(Qp* qpH, uint64_t wrId, const Sge& sge) {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a positive errno value rather than -1, as PostSend does.
  if (Injected(Op::kPostRecv)) return errno;
  QpObj* qp = As<QpObj>(qpH);
  // A queue pair in error accepts the receive and completes it at once as flushed, so the caller
  // gets every buffer back through the completion queue.
  if (qp->state == QpState::kErr) {
    PushWc(qp->recv_cq, Wc{wrId, kWcWrFlushErr, WcOpcode::kRecv, 0});
    return 0;
  }
  qp->recvs.emplace_back(wrId, sge);
  // SENDs that came early are matched with receives in arrival order. The state is checked again
  // because DeliverSend may put this queue pair into error.
  while (!qp->inbound.empty() && !qp->recvs.empty() && qp->state != QpState::kErr) {
    // Moved out before delivery, since ToError clears the inbound queue while DeliverSend is still
    // using these bytes.
    auto in = std::move(qp->inbound.front());
    qp->inbound.pop_front();
    // The sender has since been destroyed or unlinked, so its message is discarded with no
    // completion.
    if (in.from == nullptr || in.from->peer != qp) continue;
    DeliverSend(in.from, in.wr_id, in.signaled, in.data);
  }
  return 0;
}

// Only an injected failure is returned to the caller; other errors come back as completions. In a
// chain of three whose second request has a bad local key, the first runs, the second gets
// kWcLocProtErr and the third is flushed. Failures complete even when the request is unsignaled.
int InProcVerbs::PostSend(Qp* qpH, SendWr* wr, SendWr** bad) {
  std::lock_guard<std::mutex> lock(mu_);
  QpObj* qp = As<QpObj>(qpH);
  if (Injected(Op::kPostSend)) {
    if (bad != nullptr) *bad = wr;
    return errno;
  }
  size_t count = 0;
  for (SendWr* w = wr; w != nullptr; w = w->next) count++;
  qp->post_sizes.push_back(count);
  for (SendWr* w = wr; w != nullptr; w = w->next) {
    bool signaled = w->signaled || qp->sig_all;
    WcOpcode op = w->opcode == SendOpcode::kSend        ? WcOpcode::kSend
                  : w->opcode == SendOpcode::kRdmaRead ? WcOpcode::kRdmaRead
                                                        : WcOpcode::kRdmaWrite;
    if (w->opcode == SendOpcode::kSend) qp->send_lens.push_back(w->sge.length);
    if (qp->state != QpState::kRts || qp->peer == nullptr) {
      // A ready queue pair that has lost its peer goes to error here. One that was never connected
      // keeps its initial state while its requests are flushed.
      if (qp->state == QpState::kRts) ToError(qp);
      PushWc(qp->send_cq, Wc{w->wr_id, kWcWrFlushErr, op, 0});
      continue;
    }
    MrObj* local = FindMr(w->sge.lkey);
    // An RDMA read stores into the local buffer, so that region needs local write access.
    bool needWrite = w->opcode == SendOpcode::kRdmaRead;
    // The range may end exactly at the region's end: in a region at 0x1000 of length 0x100, 0x40
    // bytes at 0x10C0 pass and 0x41 do not.
    bool localOk = local != nullptr && local->pd == qp->pd && w->sge.addr >= local->addr &&
                   w->sge.addr + w->sge.length <= local->addr + local->len &&
                   (!needWrite || (local->access & kAccessLocalWrite));
    if (!localOk) {
      PushWc(qp->send_cq, Wc{w->wr_id, kWcLocProtErr, op, 0});
      ToError(qp);
      continue;
    }
    const auto* src = reinterpret_cast<const uint8_t*>(w->sge.addr);
    if (w->opcode == SendOpcode::kSend) {
      // Takes a snapshot at post time, so a SEND that waits for a receive delivers the bytes as
      // they were when posted.
      std::vector<uint8_t> data(src, src + w->sge.length);
      QpObj* peer = qp->peer;
      if (peer->state == QpState::kErr) {
        PushWc(qp->send_cq, Wc{w->wr_id, kWcRetryExcErr, op, 0});
        ToError(qp);
      } else if (peer->recvs.empty()) {
        // No completion is given yet. It comes when the peer posts a receive or goes to error.
        peer->inbound.push_back(QpObj::Inbound{qp, w->wr_id, signaled, std::move(data)});
      } else {
        DeliverSend(qp, w->wr_id, signaled, data);
      }
      continue;
    }
    MrObj* remote = FindMr(w->rkey);
    int needAccess = w->opcode == SendOpcode::kRdmaRead ? kAccessRemoteRead : kAccessRemoteWrite;
    // The target region must belong to the protection domain of the peer's queue pair, not merely
    // be registered.
    bool remoteOk = remote != nullptr && remote->pd == qp->peer->pd && (remote->access & needAccess) &&
                    w->remote_addr >= remote->addr && w->remote_addr + w->sge.length <= remote->addr + remote->len;
    if (!remoteOk) {
      PushWc(qp->send_cq, Wc{w->wr_id, kWcRemAccessErr, op, 0});
      ToError(qp);
      continue;
    }
    if (w->opcode == SendOpcode::kRdmaRead) {
      // Both buffers live in one address space and may overlap, which memmove allows. The peer
      // gets no completion for RDMA reads or writes.
      std::memmove(reinterpret_cast<void*>(w->sge.addr), reinterpret_cast<const void*>(w->remote_addr),
                   w->sge.length);
    } else {
      std::memmove(reinterpret_cast<void*>(w->remote_addr), src, w->sge.length);
    }
    if (signaled) PushWc(qp->send_cq, Wc{w->wr_id, kWcSuccess, op, w->sge.length});
  }
  return 0;
}

// Affects this queue pair alone: the connection stays marked as connected and no disconnect event
// is sent.
int InProcVerbs::ModifyQpToError(Qp* qp) {
  std::lock_guard<std::mutex> lock(mu_);
  ToError(As<QpObj>(qp));
  return 0;
}

int InProcVerbs::QueryQp(Qp* qpH, QpAttr* attr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Injected(Op::kQueryQp)) return -1;
  QpObj* qp = As<QpObj>(qpH);
  attr->state = qp->state;
  // The timeout and retry count are fixed and do not depend on the queue pair.
  attr->timeout = 14;
  attr->retry_cnt = 7;
  attr->max_send_wr = qp->max_send_wr;
  return 0;
}

uint32_t InProcVerbs::QpNum(Qp* qp) { return As<QpObj>(qp)->num; }

}  // namespace rdma
