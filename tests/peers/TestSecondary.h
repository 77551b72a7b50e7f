// A mirror secondary for the master's resync streams, for tests and benchmarks. It listens on an
// IPv4 address of this host at a port the kernel picks and takes, on any number of connections,
// the streams that follow ResyncRawInodesMsg (2115), ResyncKVLogMsg (2149), ResyncKVMsg (2143)
// and SyncClientsStartedMsg (3037) as the secondary's receivers read them: u32-framed packets,
// the xattr stream after every inode packet of a stream with has_xattrs, the end marker 0. It
// decodes the requests and packets with the project's own codecs, records every stream, acks
// each packet as the script says and sends the final reply (0, or the first failing ack's
// result; a column-family sender that closes the connection after a failing ack, instead of
// ending its stream, is recorded without end and gets no final reply). It also answers the
// control requests of a resync job: the start (OssResyncStartedMsg 2087) with the start
// script's result (0 by default), the consistency report
// (SetOsdConsistencyStatesMsg 1055) and the session stores (ResyncSessionStoreMsg 2113, the
// store read whole after the request) with 0, each recorded in arrival order. Connection set-up
// messages and other requests are recorded and not answered. One thread accepts, one thread per
// connection reads; Stop (and the destructor) wakes and joins them all, and every receive is
// bounded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/NetMessageHeader.h"
#include "common/toolkit/OrvuErr.h"

namespace testpeers {

// How one packet is answered.
struct SecondaryAck {
  enum Kind {
    kResult,   // the stream's reply type carrying result; non-zero stops the stream
    kControl,  // a control reply (4009) instead of the ack; reading goes on
    kEmpty,    // a bare header announcing length 0; reading goes on
    kSilence,  // no ack, no further reading; the connection stays open until Stop
    kClose,    // the connection is closed instead of acked
  };
  Kind kind = kResult;
  int32_t result = 0;

  static SecondaryAck Ok() { return {}; }
  static SecondaryAck Fail(int32_t r) { return {kResult, r}; }
  static SecondaryAck Of(Kind k) { return {k, 0}; }
};

struct SecondaryPacket {
  std::vector<char> body;  // the bytes after pack_size (empty when bodies are not kept)
  uint32_t pack_size = 0;
  // Raw-inode and op-log file packets: the decoded fields.
  uint8_t kind = 0xFF;  // pack_type (2115) or log_type (2149)
  uint8_t file_type = 0xFF;  // 2149 file packets: pack_type
  std::string path;
  std::vector<char> content;
  bool isdel = false;
  // 2149: casefold (inode and directory packets); is_link and link_eid (dentry packets, whose
  // record goes to content when is_link is 0); op_type, key and value (column-family packets:
  // value for log types 1, 3 and 5, content holds the encoded record for 2 and 4).
  bool casefold = false;
  bool is_link = false;
  std::string link_eid;
  uint8_t op_type = 0xFF;
  std::string key;
  std::string value;
  bool decoded = false;
  // The xattr stream read after the packet, and how reading it ended (OK at its end marker).
  bool has_xattr_stream = false;
  std::vector<std::pair<std::string, std::vector<char>>> xattrs;
  OrvuErr xattr_result = OrvuErr::OK;
  // 2143: the pairs of the batch.
  std::vector<std::pair<std::string, std::string>> pairs;
  SecondaryAck ack;
};

struct SecondaryStream {
  unsigned conn = 0;
  uint16_t type = 0;
  NetMessageHeader header;
  bool request_ok = false;  // the request decoded
  // 2115
  std::string base_path;
  bool has_xattrs = false;
  bool whole_dir = false;
  bool is_casefold = false;
  // 2143
  int32_t cf = -1;
  std::vector<SecondaryPacket> packets;
  uint64_t pairs = 0;  // 2143: pairs received, counted also when bodies are not kept
  bool ended = false;  // the end marker arrived
  bool final_sent = false;
  int32_t final_result = 0;
};

// One control request of a resync job, decoded.
struct SecondaryControl {
  uint16_t type = 0;
  bool decoded = false;
  // 2087
  uint16_t osd = 0;
  bool full = false;
  int32_t result = 0;  // what the start was answered
  // 1055
  uint32_t node_type = 0;
  std::vector<uint16_t> ids;
  std::vector<uint8_t> states;
  // 2113
  uint32_t session_type = 0;
  uint64_t session_len = 0;
};

class TestSecondary {
 public:
  using AckScript = std::function<SecondaryAck(const SecondaryStream& stream, size_t index)>;
  // Answers a resync start; runs on the connection's thread and may block (bounded by the test).
  using StartScript = std::function<int32_t(const SecondaryControl& start)>;

  static constexpr int kRecvTimeoutMs = 30000;
  static constexpr uint32_t kMaxPacket = 256u << 20;

  // Binds bind_addr (dotted IPv4) and starts serving; throws std::runtime_error on failure.
  explicit TestSecondary(const std::string& bind_addr = "127.0.0.1", AckScript script = {});
  ~TestSecondary();
  TestSecondary(const TestSecondary&) = delete;
  TestSecondary& operator=(const TestSecondary&) = delete;

  uint16_t port() const { return port_; }
  // False: packet bodies and pairs are counted, not kept (long streams in benchmarks).
  void set_keep_bodies(bool keep) { keep_bodies_ = keep; }
  // Refuses 2115 and 2149 streams that carry xattrs, as a secondary without client xattrs does.
  void set_enable_client_xattr(bool on) { enable_client_xattr_ = on; }
  // Set before the master sends its start.
  void set_start_script(StartScript script);
  // How long a stream's next packet is waited for (kRecvTimeoutMs by default) before the
  // connection is closed, as the secondary drops a master that went silent.
  void set_packet_wait_ms(int ms) { packet_wait_ms_ = ms; }

  std::vector<SecondaryControl> controls();
  // True once n control requests were answered, false after timeout_ms.
  bool WaitForControls(size_t n, int timeout_ms);

  std::vector<SecondaryStream> streams();
  // Types of every received message, set-up messages included, in arrival order.
  std::vector<uint16_t> received_types();
  // True once n streams have sent their final reply or ended otherwise, false after timeout_ms.
  bool WaitForStreams(size_t n, int timeout_ms);
  void Stop();

 private:
  struct Conn;
  void Serve();
  void HandleConn(Conn* conn);
  bool HandleStream(Conn* conn, const NetMessageHeader& header, const std::vector<char>& msg);
  // Fills s as the stream goes; false when the connection is to be closed.
  bool ReadStream(Conn* conn, const NetMessageHeader& header, const std::vector<char>& msg, SecondaryStream& s);
  // The control requests; false when the connection is to be closed.
  bool HandleControl(Conn* conn, const NetMessageHeader& header, const std::vector<char>& msg);

  AckScript script_;
  StartScript start_script_;
  std::vector<SecondaryControl> controls_;
  std::atomic<bool> keep_bodies_{true};
  std::atomic<bool> enable_client_xattr_{true};
  std::atomic<int> packet_wait_ms_{kRecvTimeoutMs};
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<SecondaryStream> streams_;
  std::vector<uint16_t> types_;
  std::map<unsigned, std::unique_ptr<Conn>> conns_;
  unsigned next_conn_ = 0;
  std::thread thread_;
};

}  // namespace testpeers
