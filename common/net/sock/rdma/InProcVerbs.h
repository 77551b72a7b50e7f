// An RDMA fabric inside one process, for tests on hosts without an RDMA device. Both ends of a
// connection use the same InProcVerbs object. It keeps the semantics the transport relies on:
// connection-manager events with private data on event channels (eventfds that honour
// O_NONBLOCK), connection requests answered by accept or reject, queue pairs paired at accept,
// SENDs landing in the peer's posted receives in order (held while none is posted), completion
// queues that signal their channel once armed, RDMA READ and WRITE checked against a table of
// registered keys (range, protection domain and access rights), flushed work requests on a queue
// pair in the error state, and disconnects that reach both ends. Tests inject failures of single
// calls, error statuses of receive completions and broken connections.
// Thread-safe; one lock guards the whole fabric. Objects live until the fabric is destroyed.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/net/sock/rdma/Verbs.h"

namespace rdma {

class InProcVerbs : public Verbs {
 public:
  enum class Op { kCreateEventChannel, kCreateId, kBindAddr, kListen, kResolveAddr, kConnect, kAccept, kAllocPd,
                  kRegMr, kCreateCompChannel, kCreateCq, kCreateQp, kPostSend, kPostRecv, kQueryQp, kDisconnect };

  InProcVerbs();
  ~InProcVerbs() override;
  InProcVerbs(const InProcVerbs&) = delete;
  InProcVerbs& operator=(const InProcVerbs&) = delete;

  // The next `times` calls of op fail with err.
  void FailNext(Op op, int err, int times = 1);
  // The next receive completion carries this status (and moves that queue pair to the error state).
  void FailNextRecvCompletion(int status);
  // Moves both queue pairs of id's connection to the error state and reports DISCONNECTED to both ends.
  void BreakConnection(CmId* id);
  void SetDeviceCount(int n) { device_count_ = n; }
  void SetPort(PortState state, LinkLayer layer);
  // Access flags a key was registered with; -1 for an unknown key.
  int KeyAccess(uint32_t key);
  size_t RegisteredLength(uint32_t key);
  size_t LivePds();
  // Byte counts of the SENDs posted on a queue pair, and the work-request counts of its posts.
  std::vector<uint32_t> SendLengths(Qp* qp);
  std::vector<size_t> PostSizes(Qp* qp);
  uint32_t MaxSendWr(Qp* qp);
  // The type of service set on an id (0 when none was).
  uint8_t TypeOfService(CmId* id);
  Context* device();

  int DeviceCount() override;
  int ForkInit() override { return 0; }
  CmChannel* CreateEventChannel() override;
  void DestroyEventChannel(CmChannel* ch) override;
  int EventChannelFd(CmChannel* ch) override;
  CmId* CreateId(CmChannel* ch) override;
  int DestroyId(CmId* id) override;
  int BindAddr(CmId* id, const sockaddr_in& addr) override;
  int Listen(CmId* id, int backlog) override;
  int ResolveAddr(CmId* id, const sockaddr_in& dst, int timeoutMs) override;
  int ResolveRoute(CmId* id, int timeoutMs) override;
  int SetTypeOfService(CmId* id, uint8_t tos) override;
  int GetCmEvent(CmChannel* ch, CmEvent** ev, CmEventInfo* info) override;
  int AckCmEvent(CmEvent* ev) override;
  int Connect(CmId* id, const ConnParam& param) override;
  int Accept(CmId* id, const ConnParam& param) override;
  int Reject(CmId* id, const void* privateData, uint8_t len) override;
  int Disconnect(CmId* id) override;
  int CreateQp(CmId* id, Pd* pd, const QpInitAttr& attr) override;
  void DestroyQp(CmId* id) override;
  Context* IdVerbs(CmId* id) override;
  Qp* IdQp(CmId* id) override;
  void* IdContext(CmId* id) override;
  void SetIdContext(CmId* id, void* ctx) override;
  sockaddr_in IdSrcAddr(CmId* id) override;
  sockaddr_in IdDstAddr(CmId* id) override;

  int QueryPort(Context* ctx, uint8_t port, PortState* state, LinkLayer* layer) override;
  int NumCompVectors(Context* ctx) override;
  Pd* AllocPd(Context* ctx) override;
  int DeallocPd(Pd* pd) override;
  Mr* RegMr(Pd* pd, void* addr, size_t len, int access) override;
  int DeregMr(Mr* mr) override;
  uint32_t MrLkey(Mr* mr) override;
  uint32_t MrRkey(Mr* mr) override;
  Pd* MrPd(Mr* mr) override;
  CompChannel* CreateCompChannel(Context* ctx) override;
  int DestroyCompChannel(CompChannel* ch) override;
  int CompChannelFd(CompChannel* ch) override;
  Cq* CreateCq(Context* ctx, int cqe, CompChannel* ch, int vector) override;
  int DestroyCq(Cq* cq) override;
  int ReqNotifyCq(Cq* cq) override;
  int GetCqEvent(CompChannel* ch, Cq** cq) override;
  void AckCqEvents(Cq* cq, unsigned n) override;
  int PollCq(Cq* cq, int n, Wc* wc) override;
  int PostRecv(Qp* qp, uint64_t wrId, const Sge& sge) override;
  int PostSend(Qp* qp, SendWr* wr, SendWr** bad) override;
  int ModifyQpToError(Qp* qp) override;
  int QueryQp(Qp* qp, QpAttr* attr) override;
  uint32_t QpNum(Qp* qp) override;

 private:
  struct Event;
  struct Chan;
  struct Id;
  struct PdObj;
  struct MrObj;
  struct CompCh;
  struct CqObj;
  struct QpObj;

  bool Injected(Op op);
  void PushEvent(Id* id, CmEventType type, CmId* listenId, const void* data, size_t len);
  void PushWc(CqObj* cq, const Wc& wc);
  void ToError(QpObj* qp);
  void DeliverSend(QpObj* from, uint64_t wrId, bool signaled, const std::vector<uint8_t>& data);
  void DisconnectLocked(Id* id, bool notifySelf);
  MrObj* FindMr(uint32_t key);

  std::mutex mu_;
  std::map<Op, std::pair<int, int>> failures_;  // op -> (errno, remaining)
  int next_recv_status_ = kWcSuccess;
  int device_count_ = 1;
  PortState port_state_ = PortState::kActive;
  LinkLayer link_layer_ = LinkLayer::kInfiniband;
  uint16_t next_port_ = 40000;
  uint32_t next_key_ = 0x1000;
  uint32_t next_qp_num_ = 100;
  std::map<uint16_t, Id*> listeners_;
  std::map<uint32_t, MrObj*> keys_;
  std::set<PdObj*> pds_;
  std::vector<std::unique_ptr<Chan>> chans_;
  std::vector<std::unique_ptr<Id>> ids_;
  std::vector<std::unique_ptr<PdObj>> pd_store_;
  std::vector<std::unique_ptr<MrObj>> mr_store_;
  std::vector<std::unique_ptr<CompCh>> comp_store_;
  std::vector<std::unique_ptr<CqObj>> cq_store_;
  std::vector<std::unique_ptr<QpObj>> qp_store_;
  char device_tag_ = 0;
};

}  // namespace rdma
