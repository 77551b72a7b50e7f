// Building and tearing down the resources of one connection, and the process-wide device map
// whose protection domains the connections share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/net/sock/rdma/IBVSocket.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/SocketTk.h"

namespace {

std::mutex dev_mutex;
std::unordered_map<rdma::Context*, rdma_dev*> dev_map;

std::string SysErr() { return std::strerror(errno); }

const void* P(const void* p) { return p; }

rdma_dev* get_rdma_dev(rdma::Verbs* verbs, rdma::Context* context) {
  std::lock_guard<std::mutex> lock(dev_mutex);
  auto it = dev_map.find(context);
  if (it != dev_map.end()) {
    it->second->ref_count++;
    return it->second;
  }
  auto* dev = new (std::nothrow) rdma_dev();
  if (dev == nullptr) return nullptr;
  dev->context = context;
  dev->pd = verbs->AllocPd(context);
  if (dev->pd == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to create pd err={}", SysErr());
    delete dev;
    return nullptr;
  }
  dev->ref_count = 1;
  dev_map[context] = dev;
  return dev;
}

void put_rdma_dev(rdma::Verbs* verbs, rdma_dev* dev, int epoll_fd, const void* ctx) {
  std::lock_guard<std::mutex> lock(dev_mutex);
  if (dev->ref_count == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Dev ref_count=0 is unexpected!");
    return;
  }
  if (--dev->ref_count > 0) return;
  if (verbs->DeallocPd(dev->pd) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to destroy pd. sys_err={}, epoll_fd={}, context={}", SysErr(),
             epoll_fd, ctx);
  }
  dev_map.erase(dev->context);
  delete dev;
}

void* alloc_and_reg_buf(IBVCommContext* ctx, size_t len, int access, rdma::Mr** mr) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t rounded = (len + page - 1) / page * page;
  void* buf = std::aligned_alloc(page, rounded);
  if (buf == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to allocate work buf");
    return nullptr;
  }
  std::memset(buf, 0, rounded);
  if (__ibvsock_reg_buf(ctx, buf, len, access, mr) != 0) {
    std::free(buf);
    return nullptr;
  }
  return buf;
}

std::string PeerOf(rdma::Verbs* verbs, rdma::CmId* id) {
  sockaddr_in dst = verbs->IdDstAddr(id);
  IpAddr ip(dst.sin_addr);
  return SocketTk::EndpointAddrToStr(&ip, ntohs(dst.sin_port));
}

}  // namespace

size_t ibvsock_dev_count() {
  std::lock_guard<std::mutex> lock(dev_mutex);
  return dev_map.size();
}

int __ibvsock_reg_buf(IBVCommContext* ctx, void* buf, size_t len, int access, rdma::Mr** mr) {
  *mr = ctx->verbs_api->RegMr(ctx->pd, buf, len, access);
  if (*mr == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to allocate MR");
    return -1;
  }
  return 0;
}

bool __ibvsock_create_comm_ctx(IBVSocket* sock, rdma::CmId* cm_id, IBVCommConfig* cfg, IBVCommContext** out) {
  *out = nullptr;
  rdma::Verbs* verbs = sock->verbs;
  if (cfg->buf_num > IBVCommContext::kMaxBufNum) cfg->buf_num = IBVCommContext::kMaxBufNum;
  if (cfg->buf_num < 1) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "BufNum is too small. buf_num={}, min_buf_num={}", cfg->buf_num, 1);
    return false;
  }
  if (cfg->buf_size < IBVCommContext::kMinBufSize) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "BufSize is too small. buf_size={}, min_buf_size={}", cfg->buf_size,
             IBVCommContext::kMinBufSize);
    return false;
  }
  uint64_t space = static_cast<uint64_t>(cfg->buf_num) * cfg->buf_size;
  if (space > IBVCommContext::kMaxBufferSpace) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "BufSize * bufNum is too large. buffer_space={}, max_buffer_space={}",
             space, IBVCommContext::kMaxBufferSpace);
    return false;
  }

  auto* ctx = new (std::nothrow) IBVCommContext();
  if (ctx == nullptr) return false;
  ctx->verbs_api = verbs;
  auto fail = [&]() {
    __ibvsock_cleanup_comm_ctx(verbs, cm_id, ctx, sock->epoll_fd);
    return false;
  };
  ctx->verbs = verbs->IdVerbs(cm_id);
  if (ctx->verbs == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Unbound cm_id!!");
    return fail();
  }
  ctx->dev = get_rdma_dev(verbs, ctx->verbs);
  if (ctx->dev == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to get a rdma device");
    return fail();
  }
  ctx->pd = ctx->dev->pd;
  ctx->buf_num = cfg->buf_num;
  ctx->buf_size = cfg->buf_size;
  ctx->buffer_space = static_cast<uint32_t>(space);
  ctx->flow_buf_num = ctx->buf_num;
  ctx->max_msg_size = ctx->buf_size;

  // The buffer areas are never named to the peer, so they get local access only.
  ctx->recv_area = static_cast<char*>(
      alloc_and_reg_buf(ctx, 2 * static_cast<size_t>(ctx->buffer_space), rdma::kAccessLocalWrite, &ctx->recvMR));
  if (ctx->recv_area == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to prepare recvbuf");
    return fail();
  }
  ctx->recv_bufs = new (std::nothrow) char*[2 * static_cast<size_t>(ctx->buf_num)]();
  if (ctx->recv_bufs == nullptr) return fail();
  for (uint32_t i = 0; i < ctx->buf_num; i++) ctx->recv_bufs[i] = ctx->recv_area + static_cast<size_t>(i) * ctx->buf_size;
  ctx->parity_buf = ctx->recv_area + ctx->buffer_space;

  ctx->zcopy_iov = new (std::nothrow) iovec[ctx->buf_num]();
  if (ctx->zcopy_iov == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to calloc iov err={}", SysErr());
    return fail();
  }
  ctx->zcopy_index_list = new (std::nothrow) uint32_t[ctx->buf_num]();
  if (ctx->zcopy_index_list == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to calloc index list err={}", SysErr());
    return fail();
  }

  ctx->send_area =
      static_cast<char*>(alloc_and_reg_buf(ctx, ctx->buffer_space, rdma::kAccessLocalWrite, &ctx->sendMR));
  if (ctx->send_area == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to prepare sendbuf");
    return fail();
  }
  ctx->send_bufs = new (std::nothrow) char*[ctx->buf_num]();
  if (ctx->send_bufs == nullptr) return fail();
  for (uint32_t i = 0; i < ctx->buf_num; i++) ctx->send_bufs[i] = ctx->send_area + static_cast<size_t>(i) * ctx->buf_size;
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Alloc ibv. buf_num={}, buf_size={}", ctx->buf_num, ctx->buf_size);

  // The peer learns the control word's key and reads it to probe the connection; nothing writes it.
  if (__ibvsock_reg_buf(ctx, &ctx->control_word, sizeof(ctx->control_word), rdma::kAccessRemoteRead,
                        &ctx->controlMR) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to register control memory region");
    return fail();
  }
  if (__ibvsock_reg_buf(ctx, &ctx->control_reset_word, sizeof(ctx->control_reset_word), rdma::kAccessLocalWrite,
                        &ctx->controlResetMR) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to register control memory reset region");
    return fail();
  }

  ctx->recvs_before_credit = ctx->buf_num - 1;
  ctx->send_credits = ctx->buf_num - 1;

  ctx->compChannel = verbs->CreateCompChannel(ctx->verbs);
  if (ctx->compChannel == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create comp channel");
    return fail();
  }
  ctx->send_comp_channel = verbs->CreateCompChannel(ctx->verbs);
  if (ctx->send_comp_channel == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create send_comp_channel sys_err={}", SysErr());
    return fail();
  }
  int sfd = verbs->CompChannelFd(ctx->send_comp_channel);
  int flags = fcntl(sfd, F_GETFL);
  int rc = flags < 0 ? -1 : fcntl(sfd, F_SETFL, flags | O_NONBLOCK);
  if (rc < 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to set fd to non-blocking ret={} sys_err={}", rc, SysErr());
    return fail();
  }

  int vectors = verbs->NumCompVectors(ctx->verbs);
  ctx->recvCQ = verbs->CreateCq(ctx->verbs, static_cast<int>(ctx->buf_num), ctx->compChannel,
                                vectors > 0 ? std::rand() % vectors : 0);
  if (ctx->recvCQ == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create recv CQ");
    return fail();
  }
  uint32_t sendWr = ctx->buf_num + IBVCommContext::kExtraSendWr;
  ctx->sendCQ = verbs->CreateCq(ctx->verbs, static_cast<int>(sendWr), ctx->send_comp_channel,
                                vectors > 0 ? std::rand() % vectors : 0);
  if (ctx->sendCQ == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create send CQ");
    return fail();
  }
  rc = verbs->ReqNotifyCq(ctx->sendCQ);
  if (rc != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to notify cq ret={} sys_err={}", rc, SysErr());
    return fail();
  }

  rdma::QpInitAttr attr;
  attr.send_cq = ctx->sendCQ;
  attr.recv_cq = ctx->recvCQ;
  attr.max_send_wr = sendWr;
  attr.max_recv_wr = ctx->buf_num;
  attr.max_send_sge = 1;
  attr.max_recv_sge = 1;
  attr.max_inline_data = 0;
  attr.sq_sig_all = true;
  if (verbs->CreateQp(cm_id, ctx->pd, attr) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to create QP. peer={} sys_err={}", PeerOf(verbs, cm_id), SysErr());
    return fail();
  }
  ctx->qp = verbs->IdQp(cm_id);

  rdma::QpAttr qa;
  if (verbs->QueryQp(ctx->qp, &qa) == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Dump qp attr timeout={} retry_cnt={}", qa.timeout, qa.retry_cnt);
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "QP info qp_num={} send queue size(config={} actual={})",
             verbs->QpNum(ctx->qp), sendWr, qa.max_send_wr);
  } else {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to query send queue size of qp_num={} sys_err={}",
             verbs->QpNum(ctx->qp), SysErr());
  }

  for (uint32_t i = 0; i < ctx->buf_num; i++) {
    rdma::Sge sge{reinterpret_cast<uint64_t>(ctx->recv_bufs[i]), ctx->buf_size, verbs->MrLkey(ctx->recvMR)};
    int err = verbs->PostRecv(ctx->qp, i + 1, sge);
    if (err != 0) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to recv ibv post. err={}", std::strerror(err));
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to post recv buffer. index={}", i);
      return fail();
    }
  }
  if (verbs->ReqNotifyCq(ctx->recvCQ) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to request CQ notification. sys_err={}", SysErr());
    return fail();
  }
  ctx->completion_map.max_load_factor(1.0);
  ctx->rdma_wr_id = 1024;
  *out = ctx;
  return true;
}

void __ibvsock_cleanup_comm_ctx(rdma::Verbs* verbs, rdma::CmId* cm_id, IBVCommContext* ctx, int epoll_fd) {
  if (ctx == nullptr) return;
  const void* self = P(ctx);
  if (ctx->qp != nullptr && verbs->ModifyQpToError(ctx->qp) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to modify qp IBV_QP_STATE. sys_err={}", SysErr());
  }
  if (ctx->recvCQ != nullptr && ctx->unacked_recv_events > 0) verbs->AckCqEvents(ctx->recvCQ, ctx->unacked_recv_events);
  if (ctx->sendCQ != nullptr && ctx->unacked_send_events > 0) verbs->AckCqEvents(ctx->sendCQ, ctx->unacked_send_events);
  {
    std::unique_lock<std::shared_mutex> lock(ctx->qp_lock);
    if (ctx->qp != nullptr && cm_id != nullptr) verbs->DestroyQp(cm_id);
    ctx->qp = nullptr;
  }
  if (ctx->sendCQ != nullptr && verbs->DestroyCq(ctx->sendCQ) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to destroy sendCQ. sys_err={}, epoll_fd={}, context={}", SysErr(),
             epoll_fd, self);
  }
  if (ctx->recvCQ != nullptr && verbs->DestroyCq(ctx->recvCQ) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to destroy recvCQ. sys_err={}, epoll_fd={}, context={}", SysErr(),
             epoll_fd, self);
  }
  if (ctx->compChannel != nullptr && verbs->DestroyCompChannel(ctx->compChannel) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to destroy compChannel. sys_err={}, epoll_fd={}, context={}",
             SysErr(), epoll_fd, self);
  }
  if (ctx->send_comp_channel != nullptr && verbs->DestroyCompChannel(ctx->send_comp_channel) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to destroy send_comp_channel sys_err={} context={}", SysErr(),
             self);
  }
  if (ctx->controlMR != nullptr && verbs->DeregMr(ctx->controlMR) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to deregister controlMR. sys_err={}, epoll_fd={}, context={}",
             SysErr(), epoll_fd, self);
  }
  if (ctx->controlResetMR != nullptr && verbs->DeregMr(ctx->controlResetMR) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to deregister controlResetMR. sys_err={}, epoll_fd={}, context={}",
             SysErr(), epoll_fd, self);
  }
  if (ctx->recvMR != nullptr && verbs->DeregMr(ctx->recvMR) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to deregister recvMR. sys_err={}, epoll_fd={}, context={}",
             SysErr(), epoll_fd, self);
  }
  if (ctx->sendMR != nullptr && verbs->DeregMr(ctx->sendMR) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to deregister sendMR. sys_err={},  epoll_fd={}, context={}",
             SysErr(), epoll_fd, self);
  }
  for (auto& [addr, reg] : ctx->worker_mrs) {
    if (verbs->DeregMr(reg.first) != 0) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to deregister workerMR.");
  }
  ctx->worker_mrs.clear();
  if (ctx->dev != nullptr) put_rdma_dev(verbs, ctx->dev, epoll_fd, self);
  std::free(ctx->recv_area);
  std::free(ctx->send_area);
  delete[] ctx->recv_bufs;
  delete[] ctx->send_bufs;
  delete[] ctx->zcopy_iov;
  delete[] ctx->zcopy_index_list;
  delete ctx;
}
