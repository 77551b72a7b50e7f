// Verbs over the system's connection-manager and verbs libraries.
#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <cerrno>
#include <vector>

#include "common/net/sock/rdma/Verbs.h"

namespace rdma {

namespace {

// The opaque handles are the library's own pointers under another type, so nothing is allocated or
// looked up here. A handle made by a different Verbs implementation must never reach these casts.
rdma_event_channel* Ch(CmChannel* c) { return reinterpret_cast<rdma_event_channel*>(c); }
rdma_cm_id* Id(CmId* i) { return reinterpret_cast<rdma_cm_id*>(i); }
CmId* Wrap(rdma_cm_id* i) { return reinterpret_cast<CmId*>(i); }

// The private data is passed on by pointer, so the caller's buffer must stay valid until the
// connect or accept call returns. srq is 0 because the queue pairs created here use no shared
// receive queue.
rdma_conn_param ToParam(const ConnParam& p) {
  rdma_conn_param c{};
  c.private_data = p.private_data;
  c.private_data_len = p.private_data_len;
  c.responder_resources = p.responder_resources;
  c.initiator_depth = p.initiator_depth;
  c.flow_control = p.flow_control;
  c.retry_count = p.retry_count;
  c.rnr_retry_count = p.rnr_retry_count;
  c.srq = 0;
  return c;
}

// Maps each flag separately and adds none. Verbs requires local write whenever remote write is
// requested, so callers have to pass both; 0 yields a region that can only be read locally.
int ToAccess(int a) {
  int r = 0;
  if (a & kAccessLocalWrite) r |= IBV_ACCESS_LOCAL_WRITE;
  if (a & kAccessRemoteWrite) r |= IBV_ACCESS_REMOTE_WRITE;
  if (a & kAccessRemoteRead) r |= IBV_ACCESS_REMOTE_READ;
  return r;
}

WcOpcode FromWcOpcode(ibv_wc_opcode op) {
  switch (op) {
    case IBV_WC_SEND:
      return WcOpcode::kSend;
    case IBV_WC_RDMA_WRITE:
      return WcOpcode::kRdmaWrite;
    case IBV_WC_RDMA_READ:
      return WcOpcode::kRdmaRead;
    case IBV_WC_RECV:
      return WcOpcode::kRecv;
    default:
      // Completions of other kinds, such as atomics, are folded into one value.
      return WcOpcode::kOther;
  }
}

ibv_wr_opcode ToWrOpcode(SendOpcode op) {
  switch (op) {
    case SendOpcode::kRdmaWrite:
      return IBV_WR_RDMA_WRITE;
    case SendOpcode::kRdmaRead:
      return IBV_WR_RDMA_READ;
    // Everything but the two RDMA opcodes goes out as a SEND, so a new SendOpcode value needs its
    // own case here.
    default:
      return IBV_WR_SEND;
  }
}

// A null or non-IPv4 address gives an all-zero result, whose family is 0 and not AF_INET.
sockaddr_in AsIn(const sockaddr* sa) {
  sockaddr_in in{};
  if (sa != nullptr && sa->sa_family == AF_INET) in = *reinterpret_cast<const sockaddr_in*>(sa);
  return in;
}

// Holds no state of its own. Error styles differ by library: connection-manager calls return -1
// and set errno, while many ibv_ calls return the errno value itself, so callers should test for
// non-zero rather than for -1.
class RealVerbs final : public Verbs {
 public:
  int DeviceCount() override {
    int n = 0;
    ibv_context** list = rdma_get_devices(&n);
    if (list == nullptr) return -1;
    // Only the array is released; the count was already written to n, so it remains usable.
    rdma_free_devices(list);
    return n;
  }
  // Has to run before other verbs calls, since memory registered earlier would not be covered.
  int ForkInit() override { return ibv_fork_init(); }
  CmChannel* CreateEventChannel() override { return reinterpret_cast<CmChannel*>(rdma_create_event_channel()); }
  // Ids on the channel must be destroyed and their events acknowledged first.
  void DestroyEventChannel(CmChannel* ch) override { rdma_destroy_event_channel(Ch(ch)); }
  int EventChannelFd(CmChannel* ch) override { return Ch(ch)->fd; }
  // RDMA_PS_TCP selects the reliable, connection-oriented port space, matching the RC queue pairs
  // made in CreateQp. The id starts with a null context; SetIdContext fills it.
  CmId* CreateId(CmChannel* ch) override {
    rdma_cm_id* id = nullptr;
    if (rdma_create_id(Ch(ch), &id, nullptr, RDMA_PS_TCP) != 0) return nullptr;
    return Wrap(id);
  }
  // Waits for outstanding events of the id to be acknowledged, so destroying it before AckCmEvent
  // in the same thread would hang.
  int DestroyId(CmId* id) override { return rdma_destroy_id(Id(id)); }
  int BindAddr(CmId* id, const sockaddr_in& addr) override {
    sockaddr_in a = addr;
    return rdma_bind_addr(Id(id), reinterpret_cast<sockaddr*>(&a));
  }
  int Listen(CmId* id, int backlog) override { return rdma_listen(Id(id), backlog); }
  // Only starts the resolution: 0 means it is under way, and the outcome arrives as an event. The
  // null source leaves the choice of local address to the library.
  int ResolveAddr(CmId* id, const sockaddr_in& dst, int timeoutMs) override {
    sockaddr_in a = dst;
    return rdma_resolve_addr(Id(id), nullptr, reinterpret_cast<sockaddr*>(&a), timeoutMs);
  }
  int ResolveRoute(CmId* id, int timeoutMs) override { return rdma_resolve_route(Id(id), timeoutMs); }
  int SetTypeOfService(CmId* id, uint8_t tos) override {
    return rdma_set_option(Id(id), RDMA_OPTION_ID, RDMA_OPTION_ID_TOS, &tos, sizeof(tos));
  }
  // Blocks until an event arrives unless the channel's descriptor is non-blocking. On success the
  // event must be given back through AckCmEvent.
  int GetCmEvent(CmChannel* ch, CmEvent** ev, CmEventInfo* info) override {
    rdma_cm_event* e = nullptr;
    if (rdma_get_cm_event(Ch(ch), &e) != 0) return -1;
    *ev = reinterpret_cast<CmEvent*>(e);
    // A plain numeric cast, so CmEventType must keep the numbering of rdma_cm_event_type.
    info->type = static_cast<CmEventType>(e->event);
    // For a connection request this is a newly created id, which the receiver must later destroy,
    // and listen_id names the listener it came in on.
    info->id = Wrap(e->id);
    info->listen_id = Wrap(e->listen_id);
    info->status = e->status;
    // Points into the event itself, so it has to be copied out before the event is acknowledged.
    info->private_data = e->param.conn.private_data;
    info->private_data_len = e->param.conn.private_data_len;
    return 0;
  }
  int AckCmEvent(CmEvent* ev) override { return rdma_ack_cm_event(reinterpret_cast<rdma_cm_event*>(ev)); }
  int Connect(CmId* id, const ConnParam& param) override {
    rdma_conn_param c = ToParam(param);
    return rdma_connect(Id(id), &c);
  }
  int Accept(CmId* id, const ConnParam& param) override {
    rdma_conn_param c = ToParam(param);
    return rdma_accept(Id(id), &c);
  }
  int Reject(CmId* id, const void* data, uint8_t len) override { return rdma_reject(Id(id), data, len); }
  int Disconnect(CmId* id) override { return rdma_disconnect(Id(id)); }
  // The queue pair becomes attached to the id and must be removed with DestroyQp before DestroyId.
  // The library may raise the requested capacities; it writes the real ones to the local attr, so
  // callers learn the send capacity through QueryQp.
  int CreateQp(CmId* id, Pd* pd, const QpInitAttr& a) override {
    ibv_qp_init_attr attr{};
    attr.send_cq = reinterpret_cast<ibv_cq*>(a.send_cq);
    attr.recv_cq = reinterpret_cast<ibv_cq*>(a.recv_cq);
    attr.qp_type = IBV_QPT_RC;
    attr.cap.max_send_wr = a.max_send_wr;
    attr.cap.max_recv_wr = a.max_recv_wr;
    attr.cap.max_send_sge = a.max_send_sge;
    attr.cap.max_recv_sge = a.max_recv_sge;
    attr.cap.max_inline_data = a.max_inline_data;
    // When set, every send produces a completion, whatever its own signaled flag says.
    attr.sq_sig_all = a.sq_sig_all ? 1 : 0;
    return rdma_create_qp(Id(id), reinterpret_cast<ibv_pd*>(pd), &attr);
  }
  void DestroyQp(CmId* id) override { rdma_destroy_qp(Id(id)); }
  // Null until the id has been bound to a device, for example by address resolution.
  Context* IdVerbs(CmId* id) override { return reinterpret_cast<Context*>(Id(id)->verbs); }
  Qp* IdQp(CmId* id) override { return reinterpret_cast<Qp*>(Id(id)->qp); }
  void* IdContext(CmId* id) override { return Id(id)->context; }
  void SetIdContext(CmId* id, void* ctx) override { Id(id)->context = ctx; }
  sockaddr_in IdSrcAddr(CmId* id) override { return AsIn(rdma_get_local_addr(Id(id))); }
  sockaddr_in IdDstAddr(CmId* id) override { return AsIn(rdma_get_peer_addr(Id(id))); }

  int QueryPort(Context* ctx, uint8_t port, PortState* state, LinkLayer* layer) override {
    ibv_port_attr attr{};
    int rc = ibv_query_port(reinterpret_cast<ibv_context*>(ctx), port, &attr);
    // The outputs are left untouched on failure.
    if (rc != 0) return rc;
    *state = static_cast<PortState>(attr.state);
    *layer = static_cast<LinkLayer>(attr.link_layer);
    return 0;
  }
  int NumCompVectors(Context* ctx) override { return reinterpret_cast<ibv_context*>(ctx)->num_comp_vectors; }
  Pd* AllocPd(Context* ctx) override {
    return reinterpret_cast<Pd*>(ibv_alloc_pd(reinterpret_cast<ibv_context*>(ctx)));
  }
  // Fails while memory regions or queue pairs still use the domain, so those go first.
  int DeallocPd(Pd* pd) override { return ibv_dealloc_pd(reinterpret_cast<ibv_pd*>(pd)); }
  // The memory must stay allocated until DeregMr, because the device accesses it directly.
  Mr* RegMr(Pd* pd, void* addr, size_t len, int access) override {
    return reinterpret_cast<Mr*>(ibv_reg_mr(reinterpret_cast<ibv_pd*>(pd), addr, len, ToAccess(access)));
  }
  int DeregMr(Mr* mr) override { return ibv_dereg_mr(reinterpret_cast<ibv_mr*>(mr)); }
  uint32_t MrLkey(Mr* mr) override { return reinterpret_cast<ibv_mr*>(mr)->lkey; }
  uint32_t MrRkey(Mr* mr) override { return reinterpret_cast<ibv_mr*>(mr)->rkey; }
  Pd* MrPd(Mr* mr) override { return reinterpret_cast<Pd*>(reinterpret_cast<ibv_mr*>(mr)->pd); }
  CompChannel* CreateCompChannel(Context* ctx) override {
    return reinterpret_cast<CompChannel*>(ibv_create_comp_channel(reinterpret_cast<ibv_context*>(ctx)));
  }
  int DestroyCompChannel(CompChannel* ch) override {
    return ibv_destroy_comp_channel(reinterpret_cast<ibv_comp_channel*>(ch));
  }
  int CompChannelFd(CompChannel* ch) override { return reinterpret_cast<ibv_comp_channel*>(ch)->fd; }
  Cq* CreateCq(Context* ctx, int cqe, CompChannel* ch, int vector) override {
    return reinterpret_cast<Cq*>(ibv_create_cq(reinterpret_cast<ibv_context*>(ctx), cqe, nullptr,
                                               reinterpret_cast<ibv_comp_channel*>(ch), vector));
  }
  int DestroyCq(Cq* cq) override { return ibv_destroy_cq(reinterpret_cast<ibv_cq*>(cq)); }
  // The 0 asks for an event on any completion, not just solicited ones. Arming works once, and
  // completions that arrived before it raise no event, so poll again after arming.
  int ReqNotifyCq(Cq* cq) override { return ibv_req_notify_cq(reinterpret_cast<ibv_cq*>(cq), 0); }
  int GetCqEvent(CompChannel* ch, Cq** cq) override {
    // Starts as null so that a failed call hands back a null queue, not an indeterminate pointer.
    ibv_cq* got = nullptr;
    void* ctx = nullptr;
    int rc = ibv_get_cq_event(reinterpret_cast<ibv_comp_channel*>(ch), &got, &ctx);
    *cq = reinterpret_cast<Cq*>(got);
    return rc;
  }
  // DestroyCq waits until each event received has been acknowledged, so a missed count would block
  // it.
  void AckCqEvents(Cq* cq, unsigned n) override { ibv_ack_cq_events(reinterpret_cast<ibv_cq*>(cq), n); }
  // Fills only the entries actually polled: with n = 4 and two completions waiting, out[0] and
  // out[1] are written and 2 is returned. A negative error skips the loop and is returned as it
  // is.
  int PollCq(Cq* cq, int n, Wc* out) override {
    std::vector<ibv_wc> wc(static_cast<size_t>(n));
    int got = ibv_poll_cq(reinterpret_cast<ibv_cq*>(cq), n, wc.data());
    for (int i = 0; i < got; i++) {
      out[i].wr_id = wc[i].wr_id;
      out[i].status = wc[i].status;
      // The library defines opcode and length only for successful completions, so check status
      // first.
      out[i].opcode = FromWcOpcode(wc[i].opcode);
      out[i].byte_len = wc[i].byte_len;
    }
    return got;
  }
  int PostRecv(Qp* qp, uint64_t wrId, const Sge& sge) override {
    // The descriptors may live on the stack because the library consumes them during the call; the
    // buffer they name must stay valid until its completion.
    ibv_sge s{sge.addr, sge.length, sge.lkey};
    ibv_recv_wr wr{};
    wr.wr_id = wrId;
    wr.sg_list = &s;
    wr.num_sge = 1;
    ibv_recv_wr* bad = nullptr;
    return ibv_post_recv(reinterpret_cast<ibv_qp*>(qp), &wr, &bad);
  }
  int PostSend(Qp* qp, SendWr* wr, SendWr** bad) override {
    std::vector<SendWr*> src;
    for (SendWr* w = wr; w != nullptr; w = w->next) src.push_back(w);
    // Both vectors get their final size here, since the requests hold pointers into them that a
    // reallocation would invalidate.
    std::vector<ibv_send_wr> wrs(src.size());
    std::vector<ibv_sge> sges(src.size());
    for (size_t i = 0; i < src.size(); i++) {
      sges[i] = ibv_sge{src[i]->sge.addr, src[i]->sge.length, src[i]->sge.lkey};
      wrs[i] = ibv_send_wr{};
      wrs[i].wr_id = src[i]->wr_id;
      wrs[i].sg_list = &sges[i];
      wrs[i].num_sge = 1;
      wrs[i].opcode = ToWrOpcode(src[i]->opcode);
      wrs[i].send_flags = src[i]->signaled ? IBV_SEND_SIGNALED : 0;
      // The library reads the remote address and key only for RDMA operations, so setting them on
      // a SEND is harmless.
      wrs[i].wr.rdma.remote_addr = src[i]->remote_addr;
      wrs[i].wr.rdma.rkey = src[i]->rkey;
      wrs[i].next = i + 1 < src.size() ? &wrs[i + 1] : nullptr;
    }
    if (wrs.empty()) return 0;
    ibv_send_wr* badWr = nullptr;
    int rc = ibv_post_send(reinterpret_cast<ibv_qp*>(qp), wrs.data(), &badWr);
    // The offset in the converted array gives the caller's own request. If the second of three is
    // refused, badWr is wrs.data() + 1 and *bad becomes src[1]; the first has already been posted.
    if (bad != nullptr) *bad = badWr != nullptr ? src[static_cast<size_t>(badWr - wrs.data())] : nullptr;
    return rc;
  }
  int ModifyQpToError(Qp* qp) override {
    ibv_qp_attr attr{};
    attr.qp_state = IBV_QPS_ERR;
    // The mask limits the change to the state. Outstanding requests then complete with a flush
    // error.
    return ibv_modify_qp(reinterpret_cast<ibv_qp*>(qp), &attr, IBV_QP_STATE);
  }
  int QueryQp(Qp* qp, QpAttr* out) override {
    ibv_qp_attr attr{};
    // ibv_query_qp demands this output as well, though nothing is read from it.
    ibv_qp_init_attr init{};
    int rc = ibv_query_qp(reinterpret_cast<ibv_qp*>(qp), &attr,
                          IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_CAP, &init);
    if (rc != 0) return rc;
    out->state = static_cast<QpState>(attr.qp_state);
    out->timeout = attr.timeout;
    out->retry_cnt = attr.retry_cnt;
    out->max_send_wr = attr.cap.max_send_wr;
    return 0;
  }
  uint32_t QpNum(Qp* qp) override { return reinterpret_cast<ibv_qp*>(qp)->qp_num; }
};

}  // namespace

// Indexes the table by number, so its order has to follow the event values: 0 is ADDR_RESOLVED, 8
// is REJECTED. The unsigned cast turns negative values into large ones, so a single comparison
// catches both ends.
const char* CmEventStr(CmEventType type) {
  static const char* const kNames[] = {
      "RDMA_CM_EVENT_ADDR_RESOLVED",    "RDMA_CM_EVENT_ADDR_ERROR",       "RDMA_CM_EVENT_ROUTE_RESOLVED",
      "RDMA_CM_EVENT_ROUTE_ERROR",      "RDMA_CM_EVENT_CONNECT_REQUEST",  "RDMA_CM_EVENT_CONNECT_RESPONSE",
      "RDMA_CM_EVENT_CONNECT_ERROR",    "RDMA_CM_EVENT_UNREACHABLE",      "RDMA_CM_EVENT_REJECTED",
      "RDMA_CM_EVENT_ESTABLISHED",      "RDMA_CM_EVENT_DISCONNECTED",     "RDMA_CM_EVENT_DEVICE_REMOVAL",
      "RDMA_CM_EVENT_MULTICAST_JOIN",   "RDMA_CM_EVENT_MULTICAST_ERROR",  "RDMA_CM_EVENT_ADDR_CHANGE",
      "RDMA_CM_EVENT_TIMEWAIT_EXIT"};
  auto i = static_cast<unsigned>(type);
  return i < sizeof(kNames) / sizeof(kNames[0]) ? kNames[i] : "UNKNOWN EVENT";
}

// Built on first use, with thread-safe initialization, and shared by all callers until the process
// exits.
Verbs& Verbs::System() {
  static RealVerbs verbs;
  return verbs;
}

}  // namespace rdma
