// The test storage server: plays the oss for the chunk requests the metadata server sends to its
// targets, over our own codecs. It listens on one IPv4 address; each accepted connection is
// served on its own thread. Channel set-up messages (4001, 4007, 4011) are taken and ignored.
// Every other request is recorded (header, bytes and, where its row decodes it, the request
// object) and answered by the row of its type in the dispatch table (TestOss.cpp):
//   - a scripted answer for (type, target) or (type, any target): a result, attributes and reply
//     feature bits, after a delay; or the connection dropped, or nothing sent at all;
//   - otherwise the row's normal answer: result OK, the attributes the chunk store holds for
//     (entry id, target) when the request names its entry, else zero attributes.
// Attributes that do not come from the chunk store carry a version that rises with every reply.
// A type without a row is recorded and its connection closed, as a server refuses an unknown
// type. The target is the header's target_id, which the request client sets per storage target,
// or the one a request names in its payload where its row says so (2031).
// Chunk-file mode (UseChunkFiles): each chunk file is a real file at
// <dir>/<target id>/<StorageTk::GetFileChunkPath of the request's path and entry>; 2017 and 3007
// answer its size, 512-byte blocks and times, 2021 cuts it (creating it) to the request's local
// length (refusing a length it cannot hold, ArgumentTooLarge), 2011 removes it, 2033 sets the
// times it names (on an existing file; InvalidArgument for nanoseconds out of range). The in-memory
// store is then not used by those rows.
// The destructor stops and joins every thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/DynamicFileAttribs.h"
#include "common/net/message/NetMessageHeader.h"
#include "common/toolkit/OrvuErr.h"

class NetMessage;
struct PathInfo;

namespace testpeers {

// One chunk file as the store keeps it: attrs.size is its length, attrs.ver rises with every
// change made through the store.
struct OssChunk {
  DynamicFileAttribs attrs;
  std::vector<char> data;
};

// A chunk file's time: seconds and nanoseconds.
struct OssTime {
  int64_t sec = 0;
  int64_t nsec = 0;
};

// The chunk files of the test oss, keyed by (entry id, target). Thread-safe.
class OssChunkStore {
 public:
  using Key = std::pair<std::string, uint16_t>;

  // Largest chunk the store keeps data for; a write past it is refused.
  static constexpr uint64_t kMaxChunkLen = 64u << 20;

  void Put(const std::string& entry, uint16_t target, OssChunk chunk);
  std::optional<OssChunk> Get(const std::string& entry, uint16_t target) const;
  bool Remove(const std::string& entry, uint16_t target);
  // Writes bytes at offset, creating the chunk and growing it as needed; false past kMaxChunkLen.
  bool Write(const std::string& entry, uint16_t target, uint64_t offset, const std::vector<char>& bytes);
  // Cuts or extends (with zeros) the chunk, creating it as needed; false past kMaxChunkLen.
  bool SetSize(const std::string& entry, uint16_t target, uint64_t size);
  // Replaces the attributes of an existing chunk except size; false when there is none.
  bool SetAttrs(const std::string& entry, uint16_t target, const DynamicFileAttribs& attrs);
  // Sets the times given of an existing chunk, keeping everything else; false when there is none.
  bool SetTimes(const std::string& entry, uint16_t target, std::optional<OssTime> mtime, std::optional<OssTime> atime);
  std::map<Key, OssChunk> All() const;
  size_t size() const;
  // The don't-upload mark of an exported chunk (chunk operation 5); every change of the chunk
  // (Put, Write, SetSize, Remove) drops it, as a storage server's next write does.
  void MarkExported(const std::string& entry, uint16_t target);
  bool Exported(const std::string& entry, uint16_t target) const;

 private:
  OssChunk& Touch(const Key& key);

  mutable std::mutex mutex_;
  std::map<Key, OssChunk> chunks_;
  std::set<Key> exported_;
};

// What a target's data path holds, as a path-stat request (2031) is answered.
struct OssPathStat {
  int64_t total_bytes = 0;
  int64_t free_bytes = 0;
  int64_t total_inodes = 0;
  int64_t free_inodes = 0;
};

// How one request is answered.
struct OssAnswer {
  enum Kind {
    kReply,    // the row's reply with the fields below
    kDrop,     // the connection is closed without an answer
    kSilence,  // nothing is sent; the connection stays
  };
  Kind kind = kReply;
  OrvuErr result = OrvuErr::OK;
  // Unset: from the chunk store, or zero attributes. A version 0 gets the rising one.
  std::optional<DynamicFileAttribs> attrs;
  // Unset: the row's usual reply bits.
  std::optional<uint16_t> reply_flags;
  int delay_ms = 0;  // before acting (bounded by the test)
  // Unset: all counts zero.
  std::optional<OssPathStat> path_stat;
  // The clean flag of a tiering check (2138); unset: clean.
  std::optional<bool> clean;
  // The text and the uploaded parts (part number, ETag) of a chunk-operation reply (2188); result
  // is its err.
  std::string text;
  std::vector<std::pair<int32_t, std::string>> parts;
  uint32_t check = 0;  // the result field of a chunk-operation reply (a check's answer, 1 = yes)
  // Set on answers a test gave (SetAnswer, QueueAnswer); the exported check of an unscripted
  // request answers from the chunk store's marks.
  bool scripted = false;

  static OssAnswer Result(OrvuErr r) {
    OssAnswer a;
    a.result = r;
    return a;
  }
  static OssAnswer Tiering(OrvuErr r, bool clean) {
    OssAnswer a;
    a.result = r;
    a.clean = clean;
    return a;
  }
  static OssAnswer Drop() {
    OssAnswer a;
    a.kind = kDrop;
    return a;
  }
  static OssAnswer Silence() {
    OssAnswer a;
    a.kind = kSilence;
    return a;
  }
  static OssAnswer ChunkOp(OrvuErr err, std::string text = {},
                           std::vector<std::pair<int32_t, std::string>> parts = {}, int delay_ms = 0) {
    OssAnswer a;
    a.result = err;
    a.text = std::move(text);
    a.parts = std::move(parts);
    a.delay_ms = delay_ms;
    return a;
  }
  static OssAnswer ChunkCheck(uint32_t check, OrvuErr err = OrvuErr::OK) {
    OssAnswer a;
    a.result = err;
    a.check = check;
    return a;
  }
  static OssAnswer PathStat(OssPathStat stat, OrvuErr r = OrvuErr::OK) {
    OssAnswer a;
    a.result = r;
    a.path_stat = stat;
    return a;
  }
};

// One received request.
struct OssRecord {
  unsigned conn = 0;  // 1 for the first accepted connection, 2 for the next, ...
  int64_t at_ms = 0;  // milliseconds since the oss started (steady clock)
  NetMessageHeader header;
  std::vector<char> bytes;  // header and payload as received
  // The decoded request when its row has a decoder and the payload decoded; it keeps its own
  // copy of the bytes its string views point into.
  std::shared_ptr<const NetMessage> msg;
  std::string entry_id;  // the entry the decoded request names, empty when unknown
  bool known = false;    // its type has a row
  OssAnswer::Kind answered = OssAnswer::kReply;
  OrvuErr result = OrvuErr::OK;  // the result sent (kReply)

  uint16_t type() const { return header.msg_type; }
  uint16_t target() const { return header.target_id; }
  template <class M>
  const M* As() const {
    return dynamic_cast<const M*>(msg.get());
  }
};

// What a row's reply is built from.
struct OssReplyArgs {
  const NetMessageHeader* req_header = nullptr;
  const NetMessage* req = nullptr;  // null when not decoded
  OrvuErr result = OrvuErr::OK;
  DynamicFileAttribs attrs;
  uint16_t reply_flags = 0;
  OssPathStat path_stat;
  bool clean = true;
  std::string text;
  std::vector<std::pair<int32_t, std::string>> parts;
  uint32_t check = 0;
};

// One storage-server request type as the test oss serves it. Handler work adds rows (and fills
// in decoders as the request codecs land) in TestOss.cpp.
struct OssRow {
  uint16_t type = 0;  // the request; the reply is type + 1
  // A new object of the request's class; null while the request has no codec in the tree: it is
  // then recorded and answered from its header alone.
  std::unique_ptr<NetMessage> (*create)() = nullptr;
  // The entry id a decoded request names (the chunk store key); null or empty when none.
  std::string (*entry_id)(const NetMessage& req) = nullptr;
  // What a decoded request does to the chunk store before the answer (its result is the
  // answer's); may be null.
  OrvuErr (*apply)(const NetMessage& req, const std::string& entry, uint16_t target, OssChunkStore& store) = nullptr;
  // The chunk path data a decoded request carries; null when none.
  const PathInfo* (*path)(const NetMessage& req) = nullptr;
  // What the request does to the chunk file in chunk-file mode (its result is the answer's); may
  // be null.
  OrvuErr (*apply_file)(const NetMessage& req, const std::string& file) = nullptr;
  // The reply bytes (header and payload).
  std::vector<char> (*reply)(const OssReplyArgs& args) = nullptr;
  uint16_t reply_flags = 0;  // the usual reply feature bits
  // The target a decoded request names in its payload, which then stands for the header's in
  // the answer and the chunk store; null when the header names it.
  uint16_t (*target_of)(const NetMessage& req) = nullptr;
};

// The bucket behind the chunk operations (2187): code 1 fills chunk i of a file with the
// object's bytes [i x chunk, (i + 1) x chunk) (the chunk size is the request's strip), code 2
// uploads chunk i as part i + 1 of the request's multipart upload. Called from the connection
// threads; an implementation must be thread-safe.
class OssBucket {
 public:
  virtual ~OssBucket() = default;
  // Up to len bytes of the object from offset (fewer at its end); false when it cannot be read.
  virtual bool Read(const std::string& key, uint64_t offset, uint64_t len, std::vector<char>* out) = 0;
  // Stores bytes as part part_no of upload; the part's ETag in *etag.
  virtual bool UploadPart(const std::string& key, const std::string& upload, int32_t part_no,
                          const std::vector<char>& bytes, std::string* etag) = 0;
};

// A bucket in memory: objects by key, uploaded parts by (upload, part number).
class MemoryBucket : public OssBucket {
 public:
  void PutObject(const std::string& key, std::string bytes);
  bool Read(const std::string& key, uint64_t offset, uint64_t len, std::vector<char>* out) override;
  bool UploadPart(const std::string& key, const std::string& upload, int32_t part_no, const std::vector<char>& bytes,
                  std::string* etag) override;
  std::map<std::pair<std::string, int32_t>, std::string> Parts() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::map<std::pair<std::string, int32_t>, std::string> parts_;
};

class TestOss {
 public:
  static constexpr uint16_t kAnyTarget = 0xFFFF;
  // Refuses requests announcing more than this (the connection is closed).
  static constexpr uint32_t kMaxMsgLen = 16u << 20;

  // Listens on addr (dotted IPv4) and port; 0 picks a free one. Throws std::runtime_error when
  // the socket can't be set up.
  explicit TestOss(const std::string& addr, uint16_t port = 0);
  ~TestOss();
  TestOss(const TestOss&) = delete;
  TestOss& operator=(const TestOss&) = delete;

  // The row of a request type, null when there is none.
  static const OssRow* Row(uint16_t type);

  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }

  // The standing answer for (type, target); kAnyTarget for every target without its own.
  void SetAnswer(uint16_t type, uint16_t target, OssAnswer answer);
  // A one-time answer, used before the standing ones; several queue up in order.
  void QueueAnswer(uint16_t type, uint16_t target, OssAnswer answer);
  void ClearAnswers();

  OssChunkStore& store() { return store_; }
  // Chunk operations of codes 1 and 2 that are answered OK act on this bucket and the chunk
  // store; a failed read or upload is answered IoError. Null (the default): they only answer.
  void SetBucket(std::shared_ptr<OssBucket> bucket);

  // Chunk-file mode below dir (made as needed); empty turns it off.
  void UseChunkFiles(const std::string& dir);
  // The file of (target, path data, entry) in chunk-file mode; empty when the mode is off or the
  // path would leave dir.
  std::string ChunkFile(uint16_t target, const PathInfo& path, const std::string& entry) const;
  // The attributes of a chunk file as the rows answer them: size, 512-byte blocks, times; zeros
  // when the file does not exist.
  static DynamicFileAttribs FileAttrs(const std::string& file);
  // Longest chunk file the oss holds; a cut past it is refused.
  static constexpr int64_t kMaxChunkFileLen = int64_t{1} << 40;
  // Cuts or extends the chunk file to len, creating it and its directory as needed, as a 2021
  // does in chunk-file mode: ArgumentTooLarge past kMaxChunkFileLen or where the file system
  // cannot hold len (EFBIG), InvalidArgument for a negative len, IoError when the file cannot be
  // made or cut. Nothing changes on a refusal.
  static OrvuErr CutChunkFile(const std::string& file, int64_t len);

  std::vector<OssRecord> records();
  std::vector<OssRecord> records(uint16_t type);
  size_t Count(uint16_t type);
  // True once n requests of type arrived (0: of any type), false after timeout_ms.
  bool WaitFor(uint16_t type, size_t n, int timeout_ms);
  void ClearRecords();
  unsigned accepted() const { return accepted_.load(); }

  // Closes every open connection (the listener stays).
  void DropConnections();
  void Stop();

 private:
  struct Conn {
    int fd = -1;
    unsigned number = 0;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void Accept();
  void Serve(Conn* conn);
  // Joins and closes the connections whose threads have ended.
  void Reap();
  // False when the connection is to be closed.
  bool HandleOne(int fd, unsigned number);
  OssAnswer AnswerFor(uint16_t type, uint16_t target);
  bool ChunkFilesOn() const;
  // What a chunk operation does to the bucket and the store; false when it failed.
  bool ApplyChunkOp(const NetMessage& req, uint16_t target, OssAnswer& answer);
  // Sleeps ms in short steps; false when the oss stops meanwhile.
  bool Pause(int ms);
  int64_t NowMs() const;

  std::string addr_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> accepted_{0};
  std::atomic<uint64_t> version_{0};
  // Held while a request changes a chunk file and while an answer reads one's attributes and
  // numbers them, so the numbers follow the order of the file's states.
  std::mutex chunk_file_mutex_;
  OssChunkStore store_;
  mutable std::mutex files_mutex_;
  std::string files_dir_;
  std::shared_ptr<OssBucket> bucket_;  // under files_mutex_

  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<std::pair<uint16_t, uint16_t>, OssAnswer> answers_;
  std::map<std::pair<uint16_t, uint16_t>, std::deque<OssAnswer>> queued_;
  std::vector<OssRecord> records_;

  std::mutex conns_mutex_;
  std::list<Conn> conns_;
  std::thread accept_thread_;
};

}  // namespace testpeers
