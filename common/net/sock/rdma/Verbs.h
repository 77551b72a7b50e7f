// The narrow set of connection-manager and verbs calls the RDMA transport makes. Every call of
// the transport goes through a Verbs object: RealVerbs forwards to the system's RDMA libraries,
// InProcVerbs connects queue pairs inside the process (for tests on hosts without a device).
// Handles are opaque: each implementation owns the objects behind them. Results follow the
// libraries: 0 or a pointer on success, -1 / null with errno set on failure, unless stated.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace rdma {

struct CmChannel;
struct CmId;
struct CmEvent;
struct Context;
struct Pd;
struct Mr;
struct CompChannel;
struct Cq;
struct Qp;

enum class CmEventType : int {
  kAddrResolved = 0,
  kAddrError,
  kRouteResolved,
  kRouteError,
  kConnectRequest,
  kConnectResponse,
  kConnectError,
  kUnreachable,
  kRejected,
  kEstablished,
  kDisconnected,
  kDeviceRemoval,
  kMulticastJoin,
  kMulticastError,
  kAddrChange,
  kTimewaitExit,
};

// The name the connection manager gives an event type.
const char* CmEventStr(CmEventType type);

// What a caller reads of a connection-manager event; valid until the event is acknowledged.
struct CmEventInfo {
  CmEventType type = CmEventType::kAddrError;
  CmId* id = nullptr;         // for a connection request: the new id of the requested connection
  CmId* listen_id = nullptr;  // the listening id a connection request came in on
  int status = 0;
  const void* private_data = nullptr;
  uint8_t private_data_len = 0;
};

struct ConnParam {
  const void* private_data = nullptr;
  uint8_t private_data_len = 0;
  uint8_t responder_resources = 0;
  uint8_t initiator_depth = 0;
  uint8_t flow_control = 0;
  uint8_t retry_count = 0;
  uint8_t rnr_retry_count = 0;
};

enum AccessFlags : int {
  kAccessLocalWrite = 1,
  kAccessRemoteWrite = 2,
  kAccessRemoteRead = 4,
};

enum class WcOpcode : int { kSend = 0, kRdmaWrite = 1, kRdmaRead = 2, kRecv = 128, kOther = 255 };

// Completion status numbers as the verbs library defines them.
enum WcStatus : int {
  kWcSuccess = 0,
  kWcLocLenErr = 1,
  kWcLocProtErr = 4,
  kWcWrFlushErr = 5,
  kWcRemAccessErr = 10,
  kWcRetryExcErr = 12,
  kWcRnrRetryExcErr = 13,
  kWcRespTimeoutErr = 20,
};

struct Wc {
  uint64_t wr_id = 0;
  int status = kWcSuccess;
  WcOpcode opcode = WcOpcode::kOther;
  uint32_t byte_len = 0;
};

struct Sge {
  uint64_t addr = 0;
  uint32_t length = 0;
  uint32_t lkey = 0;
};

enum class SendOpcode : int { kSend = 2, kRdmaWrite = 0, kRdmaRead = 4 };

struct SendWr {
  uint64_t wr_id = 0;
  SendWr* next = nullptr;
  Sge sge;
  SendOpcode opcode = SendOpcode::kSend;
  bool signaled = true;
  uint64_t remote_addr = 0;
  uint32_t rkey = 0;
};

struct QpInitAttr {
  Cq* send_cq = nullptr;
  Cq* recv_cq = nullptr;
  uint32_t max_send_wr = 0;
  uint32_t max_recv_wr = 0;
  uint32_t max_send_sge = 1;
  uint32_t max_recv_sge = 1;
  uint32_t max_inline_data = 0;
  bool sq_sig_all = true;
};

enum class QpState : int { kReset = 0, kInit, kRtr, kRts, kSqd, kSqe, kErr };

struct QpAttr {
  QpState state = QpState::kReset;
  uint8_t timeout = 0;
  uint8_t retry_cnt = 0;
  uint32_t max_send_wr = 0;
};

enum class PortState : int { kDown = 1, kInit = 2, kArmed = 3, kActive = 4 };
enum class LinkLayer : int { kUnspecified = 0, kInfiniband = 1, kEthernet = 2 };

class Verbs {
 public:
  virtual ~Verbs() = default;

  // The process's real RDMA libraries.
  static Verbs& System();

  // Connection manager.
  virtual int DeviceCount() = 0;  // devices the connection manager lists; -1 when it cannot list
  virtual int ForkInit() = 0;
  virtual CmChannel* CreateEventChannel() = 0;
  virtual void DestroyEventChannel(CmChannel* ch) = 0;
  virtual int EventChannelFd(CmChannel* ch) = 0;
  virtual CmId* CreateId(CmChannel* ch) = 0;
  virtual int DestroyId(CmId* id) = 0;
  virtual int BindAddr(CmId* id, const sockaddr_in& addr) = 0;
  virtual int Listen(CmId* id, int backlog) = 0;
  virtual int ResolveAddr(CmId* id, const sockaddr_in& dst, int timeoutMs) = 0;
  virtual int ResolveRoute(CmId* id, int timeoutMs) = 0;
  virtual int SetTypeOfService(CmId* id, uint8_t tos) = 0;
  // Blocks unless the channel's descriptor is non-blocking (then -1 with EAGAIN).
  virtual int GetCmEvent(CmChannel* ch, CmEvent** ev, CmEventInfo* info) = 0;
  virtual int AckCmEvent(CmEvent* ev) = 0;
  virtual int Connect(CmId* id, const ConnParam& param) = 0;
  virtual int Accept(CmId* id, const ConnParam& param) = 0;
  virtual int Reject(CmId* id, const void* privateData, uint8_t len) = 0;
  virtual int Disconnect(CmId* id) = 0;
  virtual int CreateQp(CmId* id, Pd* pd, const QpInitAttr& attr) = 0;
  virtual void DestroyQp(CmId* id) = 0;
  virtual Context* IdVerbs(CmId* id) = 0;  // null while the id has no device
  virtual Qp* IdQp(CmId* id) = 0;
  virtual void* IdContext(CmId* id) = 0;
  virtual void SetIdContext(CmId* id, void* ctx) = 0;
  virtual sockaddr_in IdSrcAddr(CmId* id) = 0;
  virtual sockaddr_in IdDstAddr(CmId* id) = 0;

  // Verbs.
  virtual int QueryPort(Context* ctx, uint8_t port, PortState* state, LinkLayer* layer) = 0;
  virtual int NumCompVectors(Context* ctx) = 0;
  virtual Pd* AllocPd(Context* ctx) = 0;
  virtual int DeallocPd(Pd* pd) = 0;
  virtual Mr* RegMr(Pd* pd, void* addr, size_t len, int access) = 0;
  virtual int DeregMr(Mr* mr) = 0;
  virtual uint32_t MrLkey(Mr* mr) = 0;
  virtual uint32_t MrRkey(Mr* mr) = 0;
  virtual Pd* MrPd(Mr* mr) = 0;
  virtual CompChannel* CreateCompChannel(Context* ctx) = 0;
  virtual int DestroyCompChannel(CompChannel* ch) = 0;
  virtual int CompChannelFd(CompChannel* ch) = 0;
  virtual Cq* CreateCq(Context* ctx, int cqe, CompChannel* ch, int vector) = 0;
  virtual int DestroyCq(Cq* cq) = 0;
  virtual int ReqNotifyCq(Cq* cq) = 0;
  // Blocks unless the channel's descriptor is non-blocking.
  virtual int GetCqEvent(CompChannel* ch, Cq** cq) = 0;
  virtual void AckCqEvents(Cq* cq, unsigned n) = 0;
  // Completions found (0..n), or negative on failure.
  virtual int PollCq(Cq* cq, int n, Wc* wc) = 0;
  // 0, or an errno value (the libraries' convention for posting).
  virtual int PostRecv(Qp* qp, uint64_t wrId, const Sge& sge) = 0;
  virtual int PostSend(Qp* qp, SendWr* wr, SendWr** bad) = 0;
  virtual int ModifyQpToError(Qp* qp) = 0;
  virtual int QueryQp(Qp* qp, QpAttr* attr) = 0;
  virtual uint32_t QpNum(Qp* qp) = 0;
};

}  // namespace rdma
