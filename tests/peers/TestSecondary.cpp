/*
 * Serves a master's resync connections over TCP and keeps a record of what came in for a test to
 * look at. The accept loop in Serve starts a thread per connection; HandleConn reads framed
 * messages there and passes them to HandleControl, or to HandleStream, which wraps ReadStream so
 * that a stream cut off midway is still recorded. The records, the connection table and the start
 * script are shared under mutex_, and cond_ wakes the waiting test when a control or stream is
 * added. Stop joins the accept thread first, then shuts down and joins the connections, so it must
 * not be called with mutex_ held.
 */
#include "tests/peers/TestSecondary.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <stdexcept>

#include "common/net/message/Decoder.h"
#include "common/net/message/EncDec.h"
#include "common/net/message/OssResyncStartedMsg.h"
#include "common/net/message/ResyncKVLogMsg.h"
#include "common/net/message/ResyncKVMsg.h"
#include "common/net/message/ResyncRawInodesMsg.h"
#include "common/net/message/ResyncSessionStoreMsg.h"
#include "common/net/message/SetOsdConsistencyStatesMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/StandardSocket.h"
#include "mds/storage/StreamXattrState.h"
#include "tests/peers/ScriptedPeer.h"

namespace testpeers {

namespace {

constexpr uint16_t kRawInodes = 2115;
constexpr uint16_t kKvLog = 2149;
constexpr uint16_t kKv = 2143;
constexpr uint16_t kClients = 3037;
constexpr uint16_t kStart = OssResyncStartedMsg::kMsgType;
constexpr uint16_t kConsistency = SetOsdConsistencyStatesMsg::kMsgType;
constexpr uint16_t kSessions = ResyncSessionStoreMsg::kMsgType;

// A reply type is the request type plus one, so 2115 is answered with 2116. The sum is computed as
// int, hence the cast back.
uint16_t RespTypeOf(uint16_t type) { return static_cast<uint16_t>(type + 1); }

void SendAll(Socket& sock, const std::vector<char>& bytes) { sock.Send(bytes.data(), bytes.size(), 0); }

// The signed result travels as its unsigned 32-bit pattern: -1 goes out as 4294967295 and the
// receiver has to cast it back.
void SendInt(Socket& sock, uint16_t type, int32_t value) {
  SendAll(sock, ScriptedPeer::Encode(SimpleIntMsg(type, static_cast<uint32_t>(value))));
}

// Reads a u32 length and copies that many bytes. The length is checked against what is left before
// any pointer is formed: a length of 5 with 3 bytes left returns false and leaves out untouched.
// body must be the buffer dec reads from, because dec.position() is used as an index into it.
bool GetBytes(Decoder& dec, const std::vector<char>& body, std::vector<char>& out) {
  uint32_t len = 0;
  dec.Get(len);
  if (!dec.Good() || len > dec.Remaining()) return false;
  out.assign(body.data() + dec.position(), body.data() + dec.position() + len);
  dec.Skip(len);
  return true;
}

// Any non-zero byte counts as true. out is assigned even when the read fails, so the return value
// has to be checked before out is relied on.
bool GetFlag(Decoder& dec, bool& out) {
  uint8_t b = 0;
  dec.Get(b);
  out = b != 0;
  return dec.Good();
}

// Op-log packets other than inode and directory files: dentries and column-family changes.
void DecodeLogPacket(SecondaryPacket& p, Decoder& dec) {
  // Kind 0 arrives here with its file type byte, 1, already consumed. After the path, a flag
  // selects between an entry id string and length-prefixed bytes; a deletion flag follows and has
  // to be the last byte, or the packet stays marked as not decoded.
  if (p.kind == 0) {
    dec % encdec::Str(p.path, 1);
    if (!GetFlag(dec, p.is_link)) return;
    if (p.is_link) {
      dec % encdec::Str(p.link_eid, 1);
    } else if (!GetBytes(dec, p.body, p.content)) {
      return;
    }
    p.decoded = GetFlag(dec, p.isdel) && dec.Remaining() == 0;
    return;
  }
  dec.Get(p.op_type);
  dec % encdec::Str(p.key, 1);
  if (!dec.Good()) return;
  // These two kinds carry no length for their record: it is simply the rest of the body, so there
  // is no trailing check to make.
  if (p.kind == 2 || p.kind == 4) {
    p.content.assign(p.body.data() + dec.position(), p.body.data() + p.body.size());
    p.decoded = true;
    return;
  }
  // Here the value is a string with its own length, so the body must end exactly behind it.
  dec % encdec::Str(p.value, 1);
  p.decoded = dec.Good() && dec.Remaining() == 0;
}

// Raw-inode packets of kind 0 and 2, and op-log packets: the fields the receivers read.
void DecodeFilePacket(SecondaryPacket& p, uint16_t type) {
  // decoded becomes true only when the whole layout was read. An early return leaves it false,
  // with the fields read so far still set, so a test can see how far decoding got.
  Decoder dec(p.body.data(), p.body.size());
  dec.Get(p.kind);
  // In a raw-inode packet the first byte is itself the file type. In the op log it is the log
  // type, and kind 0 has the file type as a second byte.
  uint8_t fileType = p.kind;
  if (type == kKvLog) {
    if (p.kind == 0) {
      dec.Get(p.file_type);
      fileType = p.file_type;
    }
    if (p.kind != 0 || fileType == 1) {
      DecodeLogPacket(p, dec);
      return;
    }
  }
  // Other types, such as raw-inode kind 3, keep just their type bytes and raw body and are not
  // marked decoded.
  if (fileType != 0 && fileType != 2) return;
  dec % encdec::Str(p.path, 1);
  uint32_t len = 0;
  dec.Get(len);
  if (!dec.Good() || len > dec.Remaining()) return;
  p.content.assign(p.body.data() + dec.position(), p.body.data() + dec.position() + len);
  dec.Skip(len);
  uint8_t del = 0;
  dec.Get(del);
  p.isdel = del != 0;
  // A failed flag read needs no check of its own, since it also shows in dec.Good() on the next
  // line.
  if (type == kKvLog) GetFlag(dec, p.casefold);
  p.decoded = dec.Good();
}

// A column-family batch: total and count inside the packet, every string whole with its NUL,
// and the read position at total after the last pair.
bool DecodeBatch(const std::vector<char>& body, std::vector<std::pair<std::string, std::string>>& pairs) {
  // Pairs decoded before an error stay in pairs, so a rejected batch still shows its readable
  // part.
  Decoder dec(body.data(), body.size());
  uint32_t total = 0;
  uint32_t count = 0;
  dec.Get(total);
  dec.Get(count);
  if (!dec.Good() || total > body.size() || !encdec::CountFits(dec, count, 10)) return false;
  for (uint32_t i = 0; i < count && dec.Good(); ++i) {
    std::pair<std::string, std::string> kv;
    dec % encdec::Str(kv.first, 1) % encdec::Str(kv.second, 1);
    if (dec.Good()) pairs.push_back(std::move(kv));
  }
  // total counts from the start of the packet, its own two u32 fields included: a batch without
  // pairs has total 8 and count 0.
  return dec.Good() && dec.position() == total;
}

// Skips packets up to and including the end marker.
// True at the end marker; false when the sender closed the connection instead.
bool DrainToEndMarker(Socket& sock) {
  for (;;) {
    uint32_t len = 0;
    try {
      // A SocketException at the length is taken as the sender having closed between packets. One
      // inside a body is not caught here and goes up to HandleStream, which records the stream.
      sock.RecvExactT(&len, sizeof(len), 0, TestSecondary::kRecvTimeoutMs);
    } catch (const SocketException&) {
      return false;
    }
    if (len == 0) return true;
    // Checked before the buffer is allocated, so a bad length cannot ask for up to 4 GiB.
    if (len > TestSecondary::kMaxPacket) throw std::runtime_error("oversized packet");
    std::vector<char> skip(len);
    sock.RecvExactT(skip.data(), len, 0, TestSecondary::kRecvTimeoutMs);
  }
}

}  // namespace

// State of one accepted connection, owned by conns_ and used by its thread through a raw pointer.
// fd is the descriptor that sock was built on. done is guarded by mutex_ and tells Stop that sock
// is gone, so that fd is no longer this connection's to shut down.
struct TestSecondary::Conn {
  unsigned id = 0;
  int fd = -1;
  std::unique_ptr<StandardSocket> sock;
  std::thread thread;
  bool done = false;
};

// Port 0 is left in the address, so the kernel picks one and getsockname reads it back into port_.
// The accept thread starts last, when the descriptors and port_ are set. A throwing constructor
// gets no destructor call, which is why the failure path closes the listening socket itself.
TestSecondary::TestSecondary(const std::string& bind_addr, AckScript script) : script_(std::move(script)) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, bind_addr.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad bind address");
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  socklen_t len = sizeof(sa);
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0 || pipe(wake_pipe_) != 0) {
    close(listen_fd_);
    throw std::runtime_error("listen failed");
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TestSecondary::~TestSecondary() {
  // Has to come before the closes below: the accept thread polls the pipe until Stop has joined
  // it.
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void TestSecondary::Stop() {
  // The exchange lets one caller do the shutdown; a later call, such as the destructor's after an
  // explicit Stop, returns at once.
  if (stop_.exchange(true)) return;
  char b = 1;
  if (write(wake_pipe_[1], &b, 1) < 0) {
    // The accept loop also wakes on its poll time-out.
  }
  // Joined before conns_ is taken below, so no connection can be added after the table has been
  // emptied.
  if (thread_.joinable()) thread_.join();
  // Refuse new connections from now on, so a master's retry fails at once.
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  // The table is moved out under the lock but joined without it. Each connection thread takes
  // mutex_ to record its stream and to finish, so joining with the lock held would deadlock.
  std::map<unsigned, std::unique_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, c] : conns_) {
      // Wakes a thread blocked in a receive. A finished connection is skipped because its
      // descriptor number may already belong to something else.
      if (!c->done) shutdown(c->fd, SHUT_RDWR);
    }
    conns.swap(conns_);
  }
  for (auto& [id, c] : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  cond_.notify_all();
}

std::vector<SecondaryStream> TestSecondary::streams() {
  // Returns a copy, so the caller can go through it while connection threads keep adding streams.
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_;
}

std::vector<uint16_t> TestSecondary::received_types() {
  std::lock_guard<std::mutex> lock(mutex_);
  return types_;
}

bool TestSecondary::WaitForStreams(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts streams recorded since construction, not since this call: waiting for 2 returns at once
  // when two are already there.
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return streams_.size() >= n; });
}

void TestSecondary::Serve() {
  while (!stop_) {
    struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // The 500 ms limit makes the loop look at stop_ again even without a wake byte. A time-out and
    // an interrupted poll both just go round again.
    if (poll(fds, 2, 500) <= 0) continue;
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    struct sockaddr_in peer {};
    socklen_t len = sizeof(peer);
    int fd = accept(listen_fd_, reinterpret_cast<struct sockaddr*>(&peer), &len);
    if (fd < 0) continue;
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    try {
      conn->sock = std::make_unique<StandardSocket>(fd, AF_INET, IpAddr(peer.sin_addr), "master",
                                                    std::list<NicAddress>{});
    } catch (const std::exception&) {
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids start at 1. The entry goes into conns_ before its thread starts, and moving the
    // unique_ptr does not move the Conn, so raw stays valid until Stop has joined the thread.
    // Finished connections stay in the table until then.
    conn->id = ++next_conn_;
    Conn* raw = conn.get();
    conns_[conn->id] = std::move(conn);
    raw->thread = std::thread([this, raw] { HandleConn(raw); });
  }
}

// Reads messages until a handler returns false, a length is out of range or a receive throws; each
// of these ends in the clean-up at the bottom.
void TestSecondary::HandleConn(Conn* conn) {
  try {
    for (;;) {
      std::vector<char> msg(kMsgHeaderLen);
      conn->sock->RecvExactT(msg.data(), kMsgHeaderLen, 0, kRecvTimeoutMs);
      NetMessageHeader header = NetMessageHeader::Parse(msg.data(), kMsgHeaderLen);
      // msg_len includes the header. A smaller value would make the body length below wrap around.
      if (header.msg_len < kMsgHeaderLen || header.msg_len > ScriptedPeer::kMaxMsgLen) break;
      msg.resize(header.msg_len);
      if (header.msg_len > kMsgHeaderLen) {
        conn->sock->RecvExactT(msg.data() + kMsgHeaderLen, header.msg_len - kMsgHeaderLen, 0, kRecvTimeoutMs);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Noted before the dispatch, so messages that get no answer are listed too.
        types_.push_back(header.msg_type);
      }
      const uint16_t t = header.msg_type;
      if (t == kStart || t == kConsistency || t == kSessions) {
        if (!HandleControl(conn, header, msg)) break;
        continue;
      }
      // The body has been read by now, so skipping the message leaves the connection at the next
      // header.
      if (t != kRawInodes && t != kKvLog && t != kKv && t != kClients) continue;
      if (!HandleStream(conn, header, msg)) break;
    }
  } catch (const std::exception&) {
    // The master closed the connection, or Stop woke the read.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // done and the release of the socket happen under one lock, so Stop sees either a live
  // descriptor or done.
  conn->done = true;
  conn->sock.reset();
}

void TestSecondary::set_start_script(StartScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_script_ = std::move(script);
}

std::vector<SecondaryControl> TestSecondary::controls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

// The count rises just before the reply is sent, so a waiter can get here while the master has not
// yet seen its answer.
bool TestSecondary::WaitForControls(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return controls_.size() >= n; });
}

bool TestSecondary::HandleControl(Conn* conn, const NetMessageHeader& header, const std::vector<char>& msg) {
  SecondaryControl c;
  c.type = header.msg_type;
  const char* payload = msg.data() + kMsgHeaderLen;
  const size_t payloadLen = msg.size() - kMsgHeaderLen;
  Socket& sock = *conn->sock;
  int32_t result = 0;
  if (c.type == kStart) {
    OssResyncStartedMsg req;
    req.set_feature_flags(header.feature_flags);
    c.decoded = req.DecodePayload(payload, payloadLen);
    c.osd = req.osd;
    c.full = req.mode;
    StartScript script;
    {
      // Copied so that it runs without mutex_: the script may block, or call accessors such as
      // controls(), without stalling other connections.
      std::lock_guard<std::mutex> lock(mutex_);
      script = start_script_;
    }
    // A start that does not decode is answered with InternalError and the script is not asked.
    result = !c.decoded ? static_cast<int32_t>(OrvuErr::InternalError) : (script ? script(c) : 0);
    c.result = result;
  } else if (c.type == kConsistency) {
    SetOsdConsistencyStatesMsg req;
    req.set_feature_flags(header.feature_flags);
    c.decoded = req.DecodePayload(payload, payloadLen);
    c.node_type = static_cast<uint32_t>(req.node_type);
    c.ids = req.osd_ids;
    c.states = req.states;
  } else {
    ResyncSessionStoreMsg req;
    req.set_feature_flags(header.feature_flags);
    c.decoded = req.DecodePayload(payload, payloadLen);
    c.session_type = req.type;
    c.session_len = req.buflen;
    // The store follows unframed; one larger than a packet may be is not read.
    if (!c.decoded || req.buflen > kMaxPacket) {
      std::lock_guard<std::mutex> lock(mutex_);
      controls_.push_back(c);
      cond_.notify_all();
      return false;
    }
    std::vector<char> store(req.buflen);
    if (!store.empty()) sock.RecvExactT(store.data(), store.size(), 0, kRecvTimeoutMs);
  }
  // Recorded before the reply: once answered, the master goes on and its next control may come
  // in on another connection, whose thread would otherwise record it first.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_.push_back(c);
    cond_.notify_all();
  }
  // result was changed for a start alone. The other controls are answered 0 even if decoding
  // failed, so a test has to look at decoded.
  SendInt(sock, RespTypeOf(c.type), result);
  return true;
}

bool TestSecondary::HandleStream(Conn* conn, const NetMessageHeader& header, const std::vector<char>& msg) {
  // Lives outside ReadStream so that what was filled in survives an exception. final_sent prevents
  // a double entry: finish sets it just before recording, and if sending the final reply throws,
  // it is still false and the stream is recorded here.
  SecondaryStream s;
  try {
    return ReadStream(conn, header, msg, s);
  } catch (...) {
    // The master went away mid-stream: keep what arrived.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!s.final_sent) {
      streams_.push_back(s);
      cond_.notify_all();
    }
    throw;
  }
}

bool TestSecondary::ReadStream(Conn* conn, const NetMessageHeader& header, const std::vector<char>& msg,
                               SecondaryStream& s) {
  s.conn = conn->id;
  s.type = header.msg_type;
  s.header = header;
  const char* payload = msg.data() + kMsgHeaderLen;
  const size_t payloadLen = msg.size() - kMsgHeaderLen;
  if (s.type == kRawInodes) {
    ResyncRawInodesMsg req;
    req.set_feature_flags(header.feature_flags);
    s.request_ok = req.DecodePayload(payload, payloadLen);
    s.base_path = req.base_path;
    s.has_xattrs = req.has_xattrs;
    s.whole_dir = req.whole_dir;
    s.is_casefold = req.is_casefold;
  } else if (s.type == kKv) {
    ResyncKVMsg req;
    req.set_feature_flags(header.feature_flags);
    s.request_ok = req.DecodePayload(payload, payloadLen);
    s.cf = req.cf;
  } else if (s.type == kKvLog) {
    ResyncKVLogMsg req;
    req.set_feature_flags(header.feature_flags);
    s.request_ok = req.DecodePayload(payload, payloadLen);
    s.has_xattrs = req.has_xattrs;
  } else {
    // No request fields are decoded for this type, and its packets are kept as raw bodies.
    s.request_ok = true;
  }
  const uint16_t resp = RespTypeOf(s.type);
  Socket& sock = *conn->sock;
  // Ends a stream that gets its final reply. The reply goes out before the stream is recorded, so
  // a test woken by WaitForStreams knows it was sent.
  auto finish = [&](int32_t result) {
    SendInt(sock, resp, result);
    s.final_sent = true;
    s.final_result = result;
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(s);
    cond_.notify_all();
  };
  // Records a stream that ends without a final reply; its callers then return false to close the
  // connection.
  auto record = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.push_back(s);
    cond_.notify_all();
  };
  if (!s.request_ok) {
    finish(static_cast<int32_t>(OrvuErr::InternalError));
    // True keeps the connection open: HandleConn reads the next message from it.
    return true;
  }
  if (s.has_xattrs && !enable_client_xattr_) {
    finish(static_cast<int32_t>(OrvuErr::NotSupported));
    return true;
  }

  for (;;) {
    uint32_t packSize = 0;
    // Just the wait for a packet's length uses the adjustable limit; the body that follows uses
    // kRecvTimeoutMs.
    sock.RecvExactT(&packSize, sizeof(packSize), 0, packet_wait_ms_);
    if (packSize == 0) {
      s.ended = true;
      finish(0);
      return true;
    }
    if (packSize > kMaxPacket) {
      record();
      return false;
    }
    SecondaryPacket p;
    p.pack_size = packSize;
    p.body.resize(packSize);
    sock.RecvExactT(p.body.data(), packSize, 0, kRecvTimeoutMs);
    OrvuErr bad = OrvuErr::OK;
    if (s.type == kRawInodes || s.type == kKvLog) {
      DecodeFilePacket(p, s.type);
      // Decides whether an xattr stream follows, and must agree with the sender, or xattr bytes
      // would be read as the next packet length. Raw-inode kinds 0, 2 and 3 have one. In the op
      // log it takes kind 0 with file type 0 or 2 and no deletion: file type 1 or a deleted file
      // has none.
      const bool inode = s.type == kRawInodes ? (p.kind == 0 || p.kind == 2 || p.kind == 3)
                                              : (p.kind == 0 && (p.file_type == 0 || p.file_type == 2) && !p.isdel);
      if (s.has_xattrs && inode) {
        p.has_xattr_stream = true;
        for (;;) {
          std::string name;
          std::vector<char> value;
          p.xattr_result = xattr::StreamXattrState::ReadNextXattr(&sock, name, value);
          // TryAgain means that a pair was read and more may follow. OK is the end marker, and
          // anything else is an error that becomes this packet's ack below.
          if (p.xattr_result != OrvuErr::TryAgain) break;
          p.xattrs.emplace_back(std::move(name), std::move(value));
        }
        if (p.xattr_result != OrvuErr::OK) bad = p.xattr_result;
      }
    } else if (s.type == kKv) {
      if (!DecodeBatch(p.body, p.pairs)) {
        // A malformed batch is not acked; the stream ends with InternalError.
        s.packets.push_back(std::move(p));
        finish(static_cast<int32_t>(OrvuErr::InternalError));
        return true;
      }
      s.pairs += p.pairs.size();
    }
    const size_t index = s.packets.size();
    // An xattr error overrides the script, which is then not called. The script sees the stream
    // without the current packet: at index 0 s.packets is still empty, while s.pairs already
    // includes this batch.
    p.ack = bad != OrvuErr::OK ? SecondaryAck::Fail(static_cast<int32_t>(bad))
                               : (script_ ? script_(s, index) : SecondaryAck::Ok());
    // Done after the script ran. pack_size and s.pairs keep the amounts, so long streams can be
    // measured without holding their data.
    if (!keep_bodies_) {
      p.body.clear();
      p.body.shrink_to_fit();
      p.pairs.clear();
      p.pairs.shrink_to_fit();
      p.content.clear();
    }
    // Copied because p is moved into the stream before the ack is sent.
    const SecondaryAck ack = p.ack;
    s.packets.push_back(std::move(p));
    switch (ack.kind) {
      case SecondaryAck::kResult:
        SendInt(sock, resp, ack.result);
        // A failing result is sent twice, first as this packet's ack and then as the final reply:
        // Fail(5) gives two replies carrying 5.
        if (ack.result != 0) {
          // The column-family senders still close their stream; take that before the final reply.
          if (s.type == kKv) {
            s.ended = DrainToEndMarker(sock);
            if (!s.ended) {
              record();
              return false;
            }
          }
          finish(ack.result);
          return true;
        }
        break;
      case SecondaryAck::kControl:
        SendAll(sock, ScriptedPeer::Encode(SpecialRespMsg(1, "scripted control reply")));
        break;
      case SecondaryAck::kEmpty: {
        std::vector<char> bare(kMsgHeaderLen, 0);
        SendAll(sock, bare);
        break;
      }
      case SecondaryAck::kSilence: {
        // Recorded before the wait, so WaitForStreams sees the stream while the connection is
        // still held open.
        record();
        // Hold the connection until Stop shuts it down.
        char c = 0;
        // Incoming bytes are thrown away. The loop also ends when the peer closes or recv fails.
        while (!stop_ && recv(conn->fd, &c, 1, 0) > 0) {
        }
        return false;
      }
      case SecondaryAck::kClose:
        record();
        return false;
    }
  }
}

}  // namespace testpeers
