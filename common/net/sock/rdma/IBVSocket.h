// The verbs layer of the RDMA transport: one IBVSocket record per listener, connecting socket and
// accepted connection, and the ibvsock_ functions over it. It speaks reliable-connected RDMA
// through a Verbs object (the system libraries, or the in-process fabric of tests). No function
// throws; failures come back as return values after a log line (topic general).
// A socket is set up, used and torn down by one thread at a time; only the connection probe and
// the listener's disconnect handling touch a connection's queue pair from another thread, under
// the context's qp_lock. The disconnect handling finds an accepted socket through its cm_id's
// context, under a lock that teardown takes to clear that context before it frees the socket.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/net/sock/rdma/Verbs.h"

// The connection private data, sent with the connection request and with the accept reply.
// Wire form: 36 bytes, little-endian, no padding:
//   0 magic (8: "pelmaxt" NUL)  8 version (u64, 1)  16 control_addr (u64)
//   24 control_rkey (u32)  28 buf_num (u32)  32 buf_size (u32)
// Longer data is accepted and its tail ignored.
struct IBVCommDest {
  static constexpr size_t kWireSize = 36;
  static constexpr uint64_t kVersion = 1;
  static constexpr char kMagic[8] = {'p', 'e', 'l', 'm', 'a', 'x', 't', '\0'};

  char magic[8] = {};
  uint64_t version = 0;
  uint64_t control_addr = 0;
  uint32_t control_rkey = 0;
  uint32_t buf_num = 0;
  uint32_t buf_size = 0;

  void Encode(uint8_t out[kWireSize]) const;
  // Copies the first kWireSize bytes; the caller has checked the length.
  static IBVCommDest Decode(const uint8_t* in);
};

struct IBVCommConfig {
  uint32_t buf_num = 0;
  uint32_t buf_size = 0;
};

struct rdma_dev {
  rdma::Context* context = nullptr;
  rdma::Pd* pd = nullptr;
  uint32_t ref_count = 0;
};

// The resources of one connection; built by __ibvsock_create_comm_ctx, owned by its IBVSocket.
struct IBVCommContext {
  static constexpr uint32_t kMaxBufNum = 256;
  static constexpr uint32_t kMinBufSize = 4096;
  static constexpr uint64_t kMaxBufferSpace = 134217728;
  static constexpr uint32_t kExtraSendWr = 66;

  rdma::Verbs* verbs_api = nullptr;
  rdma_dev* dev = nullptr;
  rdma::Context* verbs = nullptr;
  rdma::Pd* pd = nullptr;
  rdma::Mr* recvMR = nullptr;
  rdma::Mr* sendMR = nullptr;
  rdma::Mr* controlMR = nullptr;
  rdma::Mr* controlResetMR = nullptr;
  rdma::CompChannel* compChannel = nullptr;
  uint32_t unacked_recv_events = 0;
  rdma::CompChannel* send_comp_channel = nullptr;
  uint32_t unacked_send_events = 0;
  rdma::Cq* recvCQ = nullptr;
  rdma::Cq* sendCQ = nullptr;
  rdma::Qp* qp = nullptr;
  std::shared_mutex qp_lock;
  uint32_t buf_num = 0;   // buffers allocated and posted
  uint32_t buf_size = 0;  // size of each buffer
  uint32_t buffer_space = 0;
  // What both ends can take: the smaller geometry of the two (the accepting side may have
  // clamped what the connecting side asked). Credits and chunk sizes use these.
  uint32_t flow_buf_num = 0;
  uint32_t max_msg_size = 0;
  char* recv_area = nullptr;
  char** recv_bufs = nullptr;
  char* send_area = nullptr;
  char** send_bufs = nullptr;
  char* parity_buf = nullptr;
  uint64_t control_word = 0;
  uint64_t control_reset_word = 0;
  uint32_t recvs_before_credit = 0;
  uint32_t send_credits = 0;
  bool recv_pending = false;
  uint32_t recv_consumed = 0;
  rdma::Wc pending_wc;
  uint32_t used_send_bufs = 0;
  iovec* zcopy_iov = nullptr;
  uint32_t* zcopy_index_list = nullptr;
  uint32_t zcopy_count = 0;
  bool zcopy = false;
  std::atomic<uint64_t> rdma_wr_id{0};
  std::shared_mutex rdma_lock;
  std::unordered_map<uint64_t, int> completion_map;
  // User buffers of one-sided transfers by start address: the region and its registered length.
  std::mutex worker_mrs_lock;
  std::map<uintptr_t, std::pair<rdma::Mr*, size_t>> worker_mrs;
};

struct IBVSocket {
  rdma::Verbs* verbs = nullptr;
  rdma::CmChannel* cm_channel = nullptr;
  rdma::CmId* cm_id = nullptr;
  IBVCommDest local_dest;
  IBVCommDest* remote_dest = nullptr;
  IBVCommContext* comm_ctx = nullptr;
  int epoll_fd = -1;
  bool send_notify_mode = false;
  bool timeout_log = false;
  uint64_t submit_size_kb = 0;
  uint32_t op_timeout_ms = 0;
  bool sock_valid = false;
  // Written by the accept thread on a disconnect while the owner may be using the socket.
  std::atomic<int> err_state{0};
  std::deque<std::pair<rdma::CmEvent*, rdma::CmEventInfo>>* delayed_events = nullptr;
  uint8_t type_of_service = 0;
  // Listener only: the most buffer geometry an accepted connection may get, whatever its peer asks.
  IBVCommConfig accept_limits{IBVCommContext::kMaxBufNum, 1u << 20};
};

// Results of the two-sided data functions besides byte counts.
constexpr long kIbvRefused = -1;
constexpr long kIbvConnFailed = -70;
constexpr long kIbvTimedOut = -110;
// Results of a connect.
constexpr int kIbvConnOk = 0;
constexpr int kIbvConnRejected = 9;
constexpr int kIbvConnFailedOther = 99;

// Socket life.
IBVSocket* ibvsock_construct(rdma::Verbs* verbs);
void ibvsock_init(IBVSocket* sock, rdma::Verbs* verbs);
bool ibvsock_get_sock_valid(IBVSocket* sock);
void ibvsock_destruct(IBVSocket* sock);
void ibvsock_uninit(IBVSocket* sock);
bool ibvsock_bind_to_addr(IBVSocket* sock, uint32_t ipv4, uint16_t port);
bool ibvsock_bind(IBVSocket* sock, uint16_t port);
bool ibvsock_listen(IBVSocket* sock);
int ibvsock_conn_by_ip(IBVSocket* sock, const in_addr* ip, uint16_t port, IBVCommConfig* cfg,
                       uint32_t conn_timeout_ms);
bool ibvsock_conn_by_name(IBVSocket* sock, const char* host, uint16_t port, IBVCommConfig* cfg,
                          uint32_t conn_timeout_ms);
int ibvsock_accept(IBVSocket* listener, IBVSocket** out, sockaddr* peer, uint32_t* peer_len);
bool ibvsock_chk_delayed_events(IBVSocket* listener);
void ibvsock_set_zcopy_flag(IBVSocket* sock, const IBVCommConfig* local);
bool ibvsock_shutdown(IBVSocket* sock);
int ibvsock_get_recv_completion_fd(IBVSocket* sock);
int ibvsock_get_conn_manager_fd(IBVSocket* sock);
void ibvsock_set_type_of_service(IBVSocket* sock, unsigned char tos);
void ibvsock_set_send_notify_mode(IBVSocket* sock, bool on);
void ibvsock_set_timeout_log(IBVSocket* sock, bool on);

// Device checks.
bool ibvsock_rdma_devs_exist(rdma::Verbs* verbs);
bool is_hca_state_up(rdma::Verbs* verbs, void* verbs_context);
bool is_hca_link_layer_eth(rdma::Verbs* verbs, void* verbs_context);
void ibvsock_fork_init_once(rdma::Verbs* verbs);

// Two-sided transfer.
long ibvsock_send(IBVSocket* sock, const char* buf, size_t len, int flags);
long ibvsock_zcopy_send(IBVSocket* sock, const char* buf, size_t len, int flags, void* mem_ctx);
long ibvsock_recvT(IBVSocket* sock, char* buf, size_t len, int flags, int timeout_ms);
long ibvsock_recv(IBVSocket* sock, char* buf, size_t len, int flags);
long ibvsock_zcopy_recvT(IBVSocket* sock, iovec** out, size_t want, int flags, int timeout_ms);
int ibvsock_zcopy_post_recvs(IBVSocket* sock);
void ibvsock_recv_buf_info(IBVSocket* sock, uint32_t* buf_num, uint32_t* buf_size);
void* ibvsock_get_mem_ctx(IBVSocket* sock);
void ibvssock_get_parity_buf_info(IBVSocket* sock, char** buf, uint32_t* size);
long ibvsock_nonblock_recv_check(IBVSocket* sock);
int ibvsock_check_conn(IBVSocket* sock);

// One-sided transfer.
int ibvsock_read(IBVSocket* sock, char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey);
int ibvsock_write(IBVSocket* sock, char* lbuf, char* laddr, size_t len, uint32_t lkey, uint64_t raddr, uint32_t rkey);
int ibvsock_readv(IBVSocket* sock, char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens, uint32_t lkey,
                  const uint64_t* raddrs, uint64_t rkey);
int ibvsock_writev(IBVSocket* sock, char* lbuf, uint32_t n, const uint64_t* laddrs, const uint64_t* lens,
                   uint32_t lkey, const uint64_t* raddrs, uint64_t rkey);

// Connection resources.
bool __ibvsock_create_comm_ctx(IBVSocket* sock, rdma::CmId* cm_id, IBVCommConfig* cfg, IBVCommContext** ctx);
void __ibvsock_cleanup_comm_ctx(rdma::Verbs* verbs, rdma::CmId* cm_id, IBVCommContext* ctx, int epoll_fd);
int __ibvsock_reg_buf(IBVCommContext* ctx, void* buf, size_t len, int access, rdma::Mr** mr);
bool __ibvsock_parse_comm_dest(const void* data, size_t len, IBVCommDest** dest);
const char* __ibvsock_wc_status_str(int status);
// Waits until the given numbers of SEND, probe-WRITE and probe-READ completions arrived; 0 or -1.
int __ibvsock_wait4total_send_complete(IBVSocket* sock, uint32_t sends, uint32_t writes, uint32_t reads);
// Number of device entries in use (for checks of the device sharing).
size_t ibvsock_dev_count();
