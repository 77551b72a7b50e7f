/*
 * Plays a storage server over TCP for tests. An accept thread gives each connection its own
 * thread, which reads a request, finds its row in a sorted table, takes the scripted or default
 * answer, changes the chunk store or chunk file, records the request and replies. The record is
 * stored before the reply leaves, so a test that has its reply can count on the record. Separate
 * mutexes guard the connections, the records and answers, the bucket and directory settings, and
 * chunk file access. Stopping writes one byte to a pipe that the threads poll, and joins them
 * before their descriptors are closed.
 */
#include "tests/peers/TestOss.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/MigrateChunkFileMsg.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/net/message/NetMessage.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetLocalAttrMsg.h"
#include "common/net/message/SetLocalProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/TieringFileMsgs.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/toolkit/StorageTk.h"

namespace testpeers {

namespace {

// A thread with nothing to read goes round its loop at this interval; the wake pipe ends the wait
// sooner.
constexpr int kPollMs = 50;

// Replies of the rows. The request codecs of these types land with their handler work, which
// fills in the row's decoder, entry id and chunk-store action.

std::vector<char> CloseChunkReply(const OssReplyArgs& a) {
  CloseChunkRespMsg resp;
  resp.set_feature_flags(a.reply_flags);
  resp.attrs = a.attrs;
  resp.result = a.result;
  // hot_size is filled in only when the reply reports that it carries the trailing field.
  if (resp.HasTrailingHotSize()) resp.hot_size = a.attrs.hot_size;
  return MsgLib::CreateMsgBuf(resp);
}

std::vector<char> ChunkAttribsReply(const OssReplyArgs& a) {
  GetChunkFileAttribsRespMsg resp;
  resp.set_feature_flags(a.reply_flags);
  resp.size = a.attrs.size;
  resp.blocks = a.attrs.blocks;
  resp.mtime_s = a.attrs.mtime_s;
  resp.mtime_ns = a.attrs.mtime_ns;
  resp.atime_s = a.attrs.atime_s;
  resp.atime_ns = a.attrs.atime_ns;
  resp.ver = a.attrs.ver;
  resp.result = a.result;
  return MsgLib::CreateMsgBuf(resp);
}

// Gives the table a plain function pointer that makes one request type. The unchecked casts in the
// row functions rely on it: a row's create and its other functions must name the same type.
template <class Req>
std::unique_ptr<NetMessage> Create() {
  return std::make_unique<Req>();
}

// A close names its file in the handle id: the session-file id, "#", the entry id.
std::string CloseChunkEntry(const NetMessage& req) {
  const std::string& fh = static_cast<const CloseChunkMsg&>(req).file_handle_id;
  // Splits at the first '#': "5A-1#7B-2" gives "7B-2". Without one the entry id is empty, and
  // HandleOne then looks up neither a chunk file nor a stored chunk.
  size_t hash = fh.find('#');
  return hash == std::string::npos ? std::string() : fh.substr(hash + 1);
}

std::string ChunkAttribsEntry(const NetMessage& req) {
  return static_cast<const GetChunkFileAttribsMsg&>(req).entry_id;
}

template <class Req>
std::string EntryOf(const NetMessage& req) {
  return static_cast<const Req&>(req).entry_id;
}

// A truncate cuts the chunk to the request's local length, or refuses a length the store cannot
// hold; an unlink removes it.
OrvuErr TruncApply(const NetMessage& req, const std::string& entry, uint16_t target, OssChunkStore& store) {
  const auto& m = static_cast<const TruncLocalFileMsg&>(req);
  // Refused before the cast to unsigned, which would turn -1 into a huge length and report it as
  // too large instead of invalid.
  if (m.local_pos < 0) return OrvuErr::InvalidArgument;
  return store.SetSize(entry, target, static_cast<uint64_t>(m.local_pos)) ? OrvuErr::OK : OrvuErr::ArgumentTooLarge;
}

// Removing a chunk that the store does not hold is a success too.
OrvuErr UnlinkApply(const NetMessage&, const std::string& entry, uint16_t target, OssChunkStore& store) {
  (void)store.Remove(entry, target);
  return OrvuErr::OK;
}

// Points into the request, so the result lasts only as long as the decoded message.
template <class Req>
const PathInfo* PathOf(const NetMessage& req) {
  return &static_cast<const Req&>(req).path;
}

// A migration copies the source's chunk (when the store holds one) to the destination id.
OrvuErr MigrateApply(const NetMessage& req, const std::string& entry, uint16_t target, OssChunkStore& store) {
  const auto& m = static_cast<const MigrateChunkFileMsg&>(req);
  // Get hands back a copy, so the move leaves the source's chunk in place. A source without a
  // chunk still answers OK.
  if (std::optional<OssChunk> chunk = store.Get(entry, target)) store.Put(entry, m.to_id, std::move(*chunk));
  return OrvuErr::OK;
}

OrvuErr TruncFile(const NetMessage& req, const std::string& file) {
  return TestOss::CutChunkFile(file, static_cast<const TruncLocalFileMsg&>(req).local_pos);
}

// A missing file, like a missing chunk in the store, counts as unlinked.
OrvuErr UnlinkFile(const NetMessage&, const std::string& file) {
  (void)unlink(file.c_str());
  return OrvuErr::OK;
}

// A set-attributes request keeps the times it names on the chunk, as a storage server keeps them
// on its chunk file: the metadata server folds the chunks' times back into the file's at every
// refresh. Mode and owner are the metadata server's alone. A target holding no chunk of the file
// has no times to keep.
std::optional<OssTime> TimeOf(const SetLocalAttrMsg& m, uint32_t bit) {
  if (!(m.valid_attribs & bit)) return std::nullopt;
  return bit == SetAttrMsg::kAttrMtime ? OssTime{m.mtime_s, m.mtime_ns} : OssTime{m.atime_s, m.atime_ns};
}

// An absent time passes. The range also keeps out UTIME_NOW and UTIME_OMIT, which lie outside it
// and which utimensat would read as commands.
bool ValidTime(const std::optional<OssTime>& t) { return !t || (t->nsec >= 0 && t->nsec < 1000000000); }

OrvuErr SetAttrApply(const NetMessage& req, const std::string& entry, uint16_t target, OssChunkStore& store) {
  const auto& m = static_cast<const SetLocalAttrMsg&>(req);
  const std::optional<OssTime> mtime = TimeOf(m, SetAttrMsg::kAttrMtime);
  const std::optional<OssTime> atime = TimeOf(m, SetAttrMsg::kAttrAtime);
  // Both times are checked before either is stored, so a bad atime cannot leave a new mtime
  // behind.
  if (!ValidTime(mtime) || !ValidTime(atime)) return OrvuErr::InvalidArgument;
  (void)store.SetTimes(entry, target, mtime, atime);
  return OrvuErr::OK;
}

OrvuErr SetAttrFile(const NetMessage& req, const std::string& file) {
  const auto& m = static_cast<const SetLocalAttrMsg&>(req);
  const std::optional<OssTime> mtime = TimeOf(m, SetAttrMsg::kAttrMtime);
  const std::optional<OssTime> atime = TimeOf(m, SetAttrMsg::kAttrAtime);
  if (!ValidTime(mtime) || !ValidTime(atime)) return OrvuErr::InvalidArgument;
  // With no time named, the file is not touched at all.
  if (!mtime && !atime) return OrvuErr::OK;
  // utimensat takes the access time first and the modification time second; UTIME_OMIT leaves a
  // time that the request did not name as it is.
  timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  if (atime) times[0] = {static_cast<time_t>(atime->sec), static_cast<long>(atime->nsec)};
  if (mtime) times[1] = {static_cast<time_t>(mtime->sec), static_cast<long>(mtime->nsec)};
  if (utimensat(AT_FDCWD, file.c_str(), times, 0) == 0) return OrvuErr::OK;
  // No file means that this target holds no chunk, which is a success as in the store.
  return errno == ENOENT ? OrvuErr::OK : OrvuErr::IoError;
}

template <class Resp>
std::vector<char> AttrsReply(const OssReplyArgs& a) {
  Resp resp;
  resp.set_feature_flags(a.reply_flags);
  resp.attrs = a.attrs;
  resp.result = a.result;
  return MsgLib::CreateMsgBuf(resp);
}

template <class Resp>
std::vector<char> ResultReply(const OssReplyArgs& a) {
  return MsgLib::CreateMsgBuf(Resp(static_cast<uint32_t>(a.result)));
}

std::vector<char> PongReply(const OssReplyArgs&) { return MsgLib::CreateMsgBuf(MirrorPongMsg(1)); }

// A path-stat request names its target in the payload.
uint16_t StatOsdPathTarget(const NetMessage& req) { return static_cast<const StatOsdPathMsg&>(req).value(); }

// Without a scripted path_stat the numbers are those of a default OssPathStat.
std::vector<char> StatOsdPathReply(const OssReplyArgs& a) {
  const OssPathStat& s = a.path_stat;
  StatOsdPathRespMsg resp(static_cast<int32_t>(a.result), s.total_bytes, s.free_bytes, s.total_inodes,
                          s.free_inodes);
  return MsgLib::CreateMsgBuf(resp);
}

// A tiering check names its target in the payload (a group id for group patterns).
uint16_t TieringCheckTarget(const NetMessage& req) { return static_cast<const TieringCheckCleanMsg&>(req).target; }

std::string TieringCheckEntry(const NetMessage& req) {
  return static_cast<const TieringCheckCleanMsg&>(req).info.entry_id;
}

std::vector<char> TieringCheckReply(const OssReplyArgs& a) {
  TieringCheckCleanRespMsg resp;
  resp.result = a.result;
  resp.is_clean = a.clean;
  return MsgLib::CreateMsgBuf(resp);
}

std::string ChunkOpEntry(const NetMessage& req) { return static_cast<const s3link::BucketLinkChunkOpMsg&>(req).eid; }

// A chunk operation answers the scripted err, text and parts, naming the target it was sent to.
std::vector<char> ChunkOpReply(const OssReplyArgs& a) {
  s3link::BucketLinkChunkOpRespMsg resp;
  resp.set_feature_flags(a.reply_flags);
  // Two outcomes travel here: err takes the answer's result, while result takes the check value,
  // such as the 1 or 0 of an exported check.
  resp.err = a.result;
  resp.result = a.check;
  resp.osd = a.req_header ? a.req_header->target_id : 0;
  resp.msg = a.text;
  for (const auto& [no, etag] : a.parts) resp.parts.push_back({no, etag});
  return MsgLib::CreateMsgBuf(resp);
}

// The dispatch table, ascending by request type: MirrorPing (the connection pools' probe of an
// interface pair they marked unreachable; a live server answers 1 and the pair is used again),
// UnlinkLocalFile, GetChunkFileAttribs, TruncLocalFile, StatOsdPath, SetLocalAttr,
// TieringCheckClean, UpdateInodeDiskData, SetLocalProjectID, BucketLinkChunkOp, CloseChunk,
// MigrateChunkFile.
constexpr OssRow kRows[] = {
    {.type = MirrorPingMsg::kMsgType, .reply = &PongReply},
    {.type = 2011,
     .create = &Create<UnlinkLocalFileMsg>,
     .entry_id = &EntryOf<UnlinkLocalFileMsg>,
     .apply = &UnlinkApply,
     .path = &PathOf<UnlinkLocalFileMsg>,
     .apply_file = &UnlinkFile,
     .reply = &ResultReply<UnlinkLocalFileRespMsg>},
    {.type = 2017,
     .create = &Create<GetChunkFileAttribsMsg>,
     .entry_id = &ChunkAttribsEntry,
     .path = &PathOf<GetChunkFileAttribsMsg>,
     .reply = &ChunkAttribsReply,
     .reply_flags = GetChunkFileAttribsRespMsg::kFlagNsec},
    {.type = 2021,
     .create = &Create<TruncLocalFileMsg>,
     .entry_id = &EntryOf<TruncLocalFileMsg>,
     .apply = &TruncApply,
     .path = &PathOf<TruncLocalFileMsg>,
     .apply_file = &TruncFile,
     .reply = &AttrsReply<TruncLocalFileRespMsg>,
     .reply_flags = TruncLocalFileRespMsg::kFlagNsec},
    {.type = 2031,
     .create = &Create<StatOsdPathMsg>,
     .reply = &StatOsdPathReply,
     .target_of = &StatOsdPathTarget},
    {.type = 2033,
     .create = &Create<SetLocalAttrMsg>,
     .entry_id = &EntryOf<SetLocalAttrMsg>,
     .apply = &SetAttrApply,
     .path = &PathOf<SetLocalAttrMsg>,
     .apply_file = &SetAttrFile,
     .reply = &AttrsReply<SetLocalAttrRespMsg>,
     .reply_flags = SetLocalAttrRespMsg::kFlagNsec},
    {.type = 2137,
     .create = &Create<TieringCheckCleanMsg>,
     .entry_id = &TieringCheckEntry,
     .reply = &TieringCheckReply,
     .target_of = &TieringCheckTarget},
    // Not a storage-server request: lets a test play a mirror secondary's inode update.
    {.type = 2141, .create = &Create<UpdateInodeDiskDataMsg>, .reply = &ResultReply<UpdateInodeDiskDataRespMsg>},
    {.type = 2175,
     .create = &Create<SetLocalProjectIDMsg>,
     .entry_id = &EntryOf<SetLocalProjectIDMsg>,
     .reply = &ResultReply<SetLocalProjectIDRespMsg>},
    {.type = s3link::BucketLinkChunkOpMsg::kMsgType,
     .create = &Create<s3link::BucketLinkChunkOpMsg>,
     .entry_id = &ChunkOpEntry,
     .reply = &ChunkOpReply},
    {.type = 3007,
     .create = &Create<CloseChunkMsg>,
     .entry_id = &CloseChunkEntry,
     .path = &PathOf<CloseChunkMsg>,
     .reply = &CloseChunkReply,
     .reply_flags = CloseChunkRespMsg::kFlagNsec},
    {.type = 9003,
     .create = &Create<MigrateChunkFileMsg>,
     .entry_id = &EntryOf<MigrateChunkFileMsg>,
     .apply = &MigrateApply,
     .path = &PathOf<MigrateChunkFileMsg>,
     .reply = &ResultReply<MigrateChunkFileRespMsg>},
};

// HandleOne reads these messages and goes on to the next one, with no record and no reply.
bool IsChannelSetup(uint16_t type) {
  return type == SetChannelDirectMsg::kMsgType || type == AuthenticateChannelMsg::kMsgType ||
         type == PeerInfoMsg::kMsgType;
}

// Decodes a request through the message layer's own checks (feature and message flags, payload).
class RowFactory : public AbstractNetMessageFactory {
 public:
  // Keeps a reference, so the row must outlive the factory; Decode passes rows of the static
  // table.
  explicit RowFactory(const OssRow& row) : row_(row) {}
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    // Makes a message for its own row's type alone, and null for another type or a row without a
    // decoder.
    return type == row_.type && row_.create ? row_.create() : nullptr;
  }
  using AbstractNetMessageFactory::CreateMessage;

 private:
  const OssRow& row_;
};

// A decoded request together with the bytes its string views point into.
struct Decoded {
  // Declared before msg so that it is destroyed after it: the message's views never outlive their
  // bytes.
  std::vector<char> bytes;
  std::unique_ptr<NetMessage> msg;
};

// Returns null for a row without a decoder and for a request that does not decode. HandleOne then
// skips the chunk action but still records and answers.
std::shared_ptr<const NetMessage> Decode(const OssRow& row, const std::vector<char>& bytes) {
  if (!row.create) return nullptr;
  auto holder = std::make_shared<Decoded>();
  // A copy of its own, because HandleOne later moves its buffer into the record.
  holder->bytes = bytes;
  RowFactory factory(row);
  holder->msg = factory.CreateMessage(holder->bytes.data(), holder->bytes.size());
  if (!holder->msg || holder->msg->msg_type() == 0) return nullptr;
  const NetMessage* msg = holder->msg.get();
  // The aliasing constructor: the pointer shows the message but owns the whole holder, so a record
  // that keeps the message keeps its bytes as well.
  return std::shared_ptr<const NetMessage>(std::move(holder), msg);
}

// Waits for fd (or the wake pipe) up to kPollMs; 1 readable, 0 nothing yet, -1 stop.
int WaitReadable(int fd, int wake_fd) {
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int n = poll(fds, 2, kPollMs);
  // A signal during the wait is no reason to stop; the caller just polls again.
  if (n < 0) return errno == EINTR ? 0 : -1;
  // The wake pipe is looked at first, so a stop wins over data that is already waiting.
  if (fds[1].revents) return -1;
  // Hang-ups and errors count as readable too; the recv that follows reports them and ends the
  // connection.
  return fds[0].revents ? 1 : 0;
}

bool WriteAll(int fd, const char* buf, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    // send may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a peer that has gone
    // away into a failed call instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// --- chunk store ---

OssChunk& OssChunkStore::Touch(const Key& key) {
  // Call with mutex_ held. Creates a missing chunk and raises the version, so a change made
  // through here never keeps the old number.
  OssChunk& c = chunks_[key];
  ++c.attrs.ver;
  return c;
}

// Replaces the whole chunk, version included: the caller's attrs stand as given.
void OssChunkStore::Put(const std::string& entry, uint16_t target, OssChunk chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_[{entry, target}] = std::move(chunk);
  // The exported mark spoke for the old content, so replacing that content drops it.
  exported_.erase({entry, target});
}

std::optional<OssChunk> OssChunkStore::Get(const std::string& entry, uint16_t target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = chunks_.find({entry, target});
  if (it == chunks_.end()) return std::nullopt;
  return it->second;
}

// Tells whether there was a chunk to remove; the exported mark goes in either case.
bool OssChunkStore::Remove(const std::string& entry, uint16_t target) {
  std::lock_guard<std::mutex> lock(mutex_);
  exported_.erase({entry, target});
  return chunks_.erase({entry, target}) != 0;
}

bool OssChunkStore::Write(const std::string& entry, uint16_t target, uint64_t offset,
                          const std::vector<char>& bytes) {
  // Written as a subtraction so that nothing wraps: the first test makes kMaxChunkLen - offset
  // valid, and passing both means offset + size fits as well.
  if (offset > kMaxChunkLen || bytes.size() > kMaxChunkLen - offset) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  OssChunk& c = Touch({entry, target});
  exported_.erase({entry, target});
  const uint64_t end = offset + bytes.size();
  // Grows the chunk but never shrinks it, and fills a gap with zeros: 3 bytes written at offset 6
  // of a 4-byte chunk make it 9 long, with bytes 4 and 5 zero.
  if (c.data.size() < end) c.data.resize(end);
  std::copy(bytes.begin(), bytes.end(), c.data.begin() + static_cast<std::ptrdiff_t>(offset));
  c.attrs.size = static_cast<int64_t>(c.data.size());
  // Rounds up to 512-byte blocks: 9 bytes take 1 block, 513 take 2.
  c.attrs.blocks = (c.data.size() + 511) / 512;
  return true;
}

// Creates a missing chunk, cuts a longer one and extends a shorter one with zeros. A size over the
// limit is refused before anything changes.
bool OssChunkStore::SetSize(const std::string& entry, uint16_t target, uint64_t size) {
  if (size > kMaxChunkLen) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  OssChunk& c = Touch({entry, target});
  exported_.erase({entry, target});
  c.data.resize(size);
  c.attrs.size = static_cast<int64_t>(size);
  c.attrs.blocks = (size + 511) / 512;
  return true;
}

bool OssChunkStore::SetAttrs(const std::string& entry, uint16_t target, const DynamicFileAttribs& attrs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = chunks_.find({entry, target});
  if (it == chunks_.end()) return false;
  OssChunk& c = it->second;
  // The size must keep matching the stored bytes and the version must keep rising, so both come
  // from the chunk and not from the caller. The other attributes, blocks included, are taken over.
  const int64_t size = c.attrs.size;
  const uint64_t ver = c.attrs.ver;
  c.attrs = attrs;
  c.attrs.size = size;
  c.attrs.ver = ver + 1;
  return true;
}

// An absent time leaves the stored one alone. The version rises even when both are absent; a
// missing chunk is not created.
bool OssChunkStore::SetTimes(const std::string& entry, uint16_t target, std::optional<OssTime> mtime,
                             std::optional<OssTime> atime) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = chunks_.find({entry, target});
  if (it == chunks_.end()) return false;
  DynamicFileAttribs& a = it->second.attrs;
  if (mtime) {
    a.mtime_s = mtime->sec;
    a.mtime_ns = mtime->nsec;
  }
  if (atime) {
    a.atime_s = atime->sec;
    a.atime_ns = atime->nsec;
  }
  ++a.ver;
  return true;
}

// Hands out a copy, so a test can walk it while connections go on changing the store.
std::map<OssChunkStore::Key, OssChunk> OssChunkStore::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_;
}

size_t OssChunkStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.size();
}

// The chunk need not exist. Put, Write, SetSize and Remove drop the mark again; SetAttrs and
// SetTimes keep it, as they leave the bytes alone.
void OssChunkStore::MarkExported(const std::string& entry, uint16_t target) {
  std::lock_guard<std::mutex> lock(mutex_);
  exported_.insert({entry, target});
}

bool OssChunkStore::Exported(const std::string& entry, uint16_t target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exported_.count({entry, target}) != 0;
}

// --- the oss ---

const OssRow* TestOss::Row(uint16_t type) {
  // The binary search below needs ascending types, so a row added out of order fails to compile.
  // Two rows of one type would pass, and the first would be found.
  static_assert(std::is_sorted(std::begin(kRows), std::end(kRows),
                               [](const OssRow& a, const OssRow& b) { return a.type < b.type; }));
  // Finds the first row not below the type, which may belong to another one: 2020 lands on row
  // 2021, hence the comparison before returning it.
  auto it = std::lower_bound(std::begin(kRows), std::end(kRows), type,
                             [](const OssRow& r, uint16_t t) { return r.type < t; });
  return it != std::end(kRows) && it->type == type ? &*it : nullptr;
}

// Port 0 lets the kernel choose a free port; getsockname reads the chosen one back into port_.
TestOss::TestOss(const std::string& addr, uint16_t port) : addr_(addr), start_(std::chrono::steady_clock::now()) {
  struct sockaddr_in sa {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) throw std::runtime_error("bad oss address");
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("oss socket failed");
  int one = 1;
  // Lets a new server bind a port on which connections of an earlier one still linger in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  socklen_t len = sizeof(sa);
  if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0 || pipe(wake_pipe_) != 0) {
    // The destructor does not run for a constructor that throws, so the socket is closed here. The
    // pipe is made last in the chain, so a failure leaves no pipe ends to close.
    close(listen_fd_);
    throw std::runtime_error("oss listen failed");
  }
  port_ = ntohs(sa.sin_port);
  // Started last, because the thread uses the listening socket and the wake pipe at once.
  accept_thread_ = std::thread([this] { Accept(); });
}

TestOss::~TestOss() {
  // Joins the threads first, so none still polls the descriptors closed below.
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void TestOss::Stop() {
  // The exchange lets one call do the work; a later one, such as the destructor's after an
  // explicit Stop, returns here.
  if (stop_.exchange(true)) return;
  // Never drained: every poll of every thread sees it from now on.
  (void)!write(wake_pipe_[1], "x", 1);
  // The accept thread goes first, so no connection is added while the list is walked. Connection
  // threads never take conns_mutex_, so joining them under it cannot deadlock.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::lock_guard<std::mutex> lock(conns_mutex_);
  for (Conn& c : conns_) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
  conns_.clear();
}

// Ends the present connections while listening goes on, so clients can connect again. The serving
// threads see the end of their stream and finish; Reap or Stop joins them.
void TestOss::DropConnections() {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  // The descriptors stay open until their threads are joined, so none is reused meanwhile.
  for (Conn& c : conns_) shutdown(c.fd, SHUT_RDWR);
}

void TestOss::Accept() {
  while (!stop_) {
    int ready = WaitReadable(listen_fd_, wake_pipe_[0]);
    if (ready < 0) break;
    if (ready == 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    // The client may be gone again by now; that costs one round, not the server.
    if (fd < 0) continue;
    // Finished connections are cleared away when a new one arrives. This must come before the
    // lock, as Reap takes the same non-recursive mutex.
    Reap();
    std::lock_guard<std::mutex> lock(conns_mutex_);
    // The thread keeps a pointer to this element, so conns_ must be a container whose elements
    // stay put when others are added or erased.
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.number = ++accepted_;
    c.thread = std::thread([this, conn = &c] { Serve(conn); });
  }
}

void TestOss::Reap() {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // done is the last thing Serve sets, so this join hardly waits. The descriptor is closed after
    // it, when no thread uses it any more.
    it->thread.join();
    close(it->fd);
    it = conns_.erase(it);
  }
}

// Handles requests one after another until a stop or until HandleOne returns false.
void TestOss::Serve(Conn* conn) {
  while (!stop_ && HandleOne(conn->fd, conn->number)) {
  }
  // Tells the peer at once that the connection is over; the descriptor itself stays open until the
  // thread has been joined.
  shutdown(conn->fd, SHUT_RDWR);
  conn->done = true;
}

// Milliseconds since construction on the steady clock, so changes to the system time do not
// disturb the order or spacing of records.
int64_t TestOss::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

// Sleeps in slices of at most 10 ms so that a stop cuts a long delay short; false means stopped. A
// pause of 25 ms takes three slices, so about 30 ms.
bool TestOss::Pause(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
  }
  return !stop_;
}

// Returns true to keep the connection for another request and false to end it.
bool TestOss::HandleOne(int fd, unsigned number) {
  std::vector<char> bytes(kMsgHeaderLen);
  size_t got = 0;
  // Grows once: the loop first collects the header, then raises the goal to the full message
  // length. For a header saying 100 bytes, it reads on until got is 100.
  size_t want = kMsgHeaderLen;
  NetMessageHeader header;
  while (got < want) {
    int ready = WaitReadable(fd, wake_pipe_[0]);
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = recv(fd, bytes.data() + got, want - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (got == kMsgHeaderLen && want == kMsgHeaderLen) {
      header = NetMessageHeader::Parse(bytes.data(), kMsgHeaderLen);
      // Checked before the resize, so a wild length neither allocates memory nor makes want
      // smaller than what has been read.
      if (header.msg_len < kMsgHeaderLen || header.msg_len > kMaxMsgLen) return false;
      want = header.msg_len;
      bytes.resize(want);
    }
  }
  if (IsChannelSetup(header.msg_type)) return true;

  const OssRow* row = Row(header.msg_type);
  OssRecord rec;
  rec.conn = number;
  rec.at_ms = NowMs();
  rec.header = header;
  // A type without a row is still recorded, with known false, before its connection is dropped.
  rec.known = row != nullptr;
  OssAnswer answer;
  uint16_t target = header.target_id;
  std::string file;
  if (row != nullptr) {
    rec.msg = Decode(*row, bytes);
    if (rec.msg && row->entry_id) rec.entry_id = row->entry_id(*rec.msg);
    // Some requests name their target in the payload. This must be settled before AnswerFor, which
    // picks answers by target.
    if (rec.msg && row->target_of) target = row->target_of(*rec.msg);
    // Takes a queued answer off its queue, so it must run once per request; one that failed to
    // decode uses up an answer too.
    answer = AnswerFor(header.msg_type, target);
    if (rec.msg && row->path && !rec.entry_id.empty()) {
      file = ChunkFile(target, *row->path(*rec.msg), rec.entry_id);
    }
    // A scripted error, silence or drop leaves the chunk unchanged; a scripted reply with result
    // OK still acts.
    const bool acts = answer.kind == OssAnswer::kReply && answer.result == OrvuErr::OK && rec.msg;
    if (acts && !file.empty()) {
      std::lock_guard<std::mutex> lock(chunk_file_mutex_);
      if (row->apply_file) answer.result = row->apply_file(*rec.msg, file);
    } else if (acts && row->apply && !ChunkFilesOn()) {
      // Reached only with chunk files off: when they are on, a request whose path names no file
      // must not change the memory store instead.
      answer.result = row->apply(*rec.msg, rec.entry_id, target, store_);
    }
    // The row of this type has neither path nor apply, because its work needs the bucket and
    // writes parts and check into the answer.
    if (acts && header.msg_type == s3link::BucketLinkChunkOpMsg::kMsgType && !ApplyChunkOp(*rec.msg, target, answer)) {
      answer.result = OrvuErr::IoError;
    }
  } else {
    answer = OssAnswer::Drop();
  }
  rec.answered = answer.kind;
  rec.result = answer.result;
  rec.bytes = std::move(bytes);
  // Copied out before the record is moved away, since the reply still needs both.
  std::string entry = rec.entry_id;
  std::shared_ptr<const NetMessage> req = rec.msg;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored before the delay and the reply, so a test can see a request that is still being held
    // back or is never answered.
    records_.push_back(std::move(rec));
  }
  cond_.notify_all();

  if (answer.delay_ms > 0 && !Pause(answer.delay_ms)) return false;
  // A type without a row got a drop answer and leaves here, so row is not null below.
  if (answer.kind == OssAnswer::kDrop) return false;
  // The connection stays open and the client goes on waiting.
  if (answer.kind == OssAnswer::kSilence) return true;
  if (row->reply == nullptr) return false;

  OssReplyArgs args;
  args.req_header = &header;
  args.req = req.get();
  args.result = answer.result;
  args.reply_flags = answer.reply_flags.value_or(row->reply_flags);
  args.path_stat = answer.path_stat.value_or(OssPathStat{});
  args.clean = answer.clean.value_or(true);
  args.text = answer.text;
  args.parts = answer.parts;
  args.check = answer.check;
  std::optional<OssChunk> chunk;
  // Looked up after the action, so the reply shows its effect: a truncate to 100 answers size 100.
  // Scripted attributes and chunk files come before the store.
  if (!answer.attrs && !entry.empty() && file.empty()) chunk = store_.Get(entry, target);
  if (answer.attrs) {
    args.attrs = *answer.attrs;
    // A version of 0 in scripted attributes asks for the next number; another value goes out as
    // given.
    if (args.attrs.ver == 0) args.attrs.ver = ++version_;
  } else if (!file.empty()) {
    // Read and numbered in one step, apart from every change this server makes to a chunk
    // file: a length read before a truncation but numbered after that truncation's answer
    // would outrank it, and the metadata server would keep the old length.
    std::lock_guard<std::mutex> lock(chunk_file_mutex_);
    args.attrs = FileAttrs(file);
    args.attrs.ver = ++version_;
  } else if (chunk) {
    args.attrs = chunk->attrs;
  } else {
    // With no chunk to report, for instance after an unlink, the attributes are the defaults with
    // a fresh version.
    args.attrs.ver = ++version_;
  }
  std::vector<char> reply = row->reply(args);
  return WriteAll(fd, reply.data(), reply.size());
}

void TestOss::SetBucket(std::shared_ptr<OssBucket> bucket) {
  std::lock_guard<std::mutex> lock(files_mutex_);
  bucket_ = std::move(bucket);
}

// False becomes an I/O error in HandleOne. True with nothing done leaves the answer as it was,
// which is also what happens to import and upload without a bucket.
bool TestOss::ApplyChunkOp(const NetMessage& req, uint16_t target, OssAnswer& answer) {
  std::shared_ptr<OssBucket> bucket;
  {
    std::lock_guard<std::mutex> lock(files_mutex_);
    // Holds its own reference, so the bucket lives through this operation even if SetBucket
    // replaces it meanwhile.
    bucket = bucket_;
  }
  const auto& m = static_cast<const s3link::BucketLinkChunkOpMsg&>(req);
  // Codes 5 (don't upload: the chunk is exported as it is) and 4 (is it still?).
  constexpr uint32_t kOpCheckExported = 4;
  constexpr uint32_t kOpDontUpload = 5;
  if (m.op == kOpDontUpload) {
    store_.MarkExported(m.eid, target);
    return true;
  }
  // A scripted answer keeps its own check value; otherwise the store decides.
  if (m.op == kOpCheckExported && !answer.scripted) {
    answer.check = store_.Exported(m.eid, target) ? 1 : 0;
    return true;
  }
  if (!bucket || (m.op != s3link::BucketLinkChunkOpMsg::kOpImport && m.op != s3link::BucketLinkChunkOpMsg::kOpUploadPart)) {
    return true;
  }
  const uint64_t chunk = m.s3i.file.strip;
  // Keeps the arithmetic below in range: the remaining length cannot be negative, nor can the
  // casts to unsigned take a negative value.
  if (chunk == 0 || m.s3i.s3off < 0 || m.idx < 0 || m.fsize < m.s3i.s3off) return false;
  // The last strip may be short: with strips of 1048576, a file of 2500000 bytes and offset
  // 2097152, 402848 bytes remain.
  const uint64_t len = std::min<uint64_t>(chunk, static_cast<uint64_t>(m.fsize - m.s3i.s3off));
  // idx counts strips within this target's chunk, so idx 2 with strips of 1048576 starts at
  // 2097152, whatever the offset in the object.
  const uint64_t local = static_cast<uint64_t>(m.idx) * chunk;
  if (m.op == s3link::BucketLinkChunkOpMsg::kOpImport) {
    std::vector<char> bytes;
    if (!bucket->Read(m.s3i.file.key, static_cast<uint64_t>(m.s3i.s3off), len, &bytes)) return false;
    return store_.Write(m.eid, target, local, bytes);
  }
  std::vector<char> bytes;
  // A missing chunk, or one that ends at or before local, is uploaded as an empty part.
  if (std::optional<OssChunk> c = store_.Get(m.eid, target); c && c->data.size() > local) {
    // Stops at the end of the chunk: 1500 bytes with local 1000 and len 1000 give bytes 1000 to
    // 1499.
    const uint64_t end = std::min<uint64_t>(c->data.size(), local + len);
    bytes.assign(c->data.begin() + static_cast<std::ptrdiff_t>(local), c->data.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // The request counts parts from 0 while S3 part numbers start at 1, so partno 0 is uploaded as
  // part 1.
  const int32_t part = static_cast<int32_t>(m.partno) + 1;
  std::string etag;
  if (!bucket->UploadPart(m.s3_key, m.upload, part, bytes, &etag)) return false;
  // HandleOne copies the answer's parts into the reply after this call, which is how the etag
  // reaches the client.
  answer.parts.emplace_back(part, etag);
  return true;
}

void MemoryBucket::PutObject(const std::string& key, std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[key] = std::move(bytes);
}

// Only a missing key fails. An offset at or past the end succeeds with no bytes, and a long range
// is cut: offset 8 and len 5 of a 10-byte object give 2 bytes.
bool MemoryBucket::Read(const std::string& key, uint64_t offset, uint64_t len, std::vector<char>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return false;
  const std::string& o = it->second;
  out->clear();
  if (offset < o.size()) out->assign(o.begin() + static_cast<std::ptrdiff_t>(offset), o.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(o.size(), offset + len)));
  return true;
}

bool MemoryBucket::UploadPart(const std::string&, const std::string& upload, int32_t part_no,
                              const std::vector<char>& bytes, std::string* etag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by upload id and part number, without the object key; sending a part again replaces it.
  parts_[{upload, part_no}] = std::string(bytes.begin(), bytes.end());
  *etag = "etag-" + std::to_string(part_no) + "-" + std::to_string(bytes.size());
  return true;
}

std::map<std::pair<std::string, int32_t>, std::string> MemoryBucket::Parts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parts_;
}

// Requests whose rows have a path then work on files below this directory. An empty dir switches
// back to the memory store.
void TestOss::UseChunkFiles(const std::string& dir) {
  std::lock_guard<std::mutex> lock(files_mutex_);
  files_dir_ = dir;
}

bool TestOss::ChunkFilesOn() const {
  std::lock_guard<std::mutex> lock(files_mutex_);
  return !files_dir_.empty();
}

// Gives dir/target/relative path, or an empty string when chunk files are off or the path is
// refused. Callers take empty as no file.
std::string TestOss::ChunkFile(uint16_t target, const PathInfo& path, const std::string& entry) const {
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(files_mutex_);
    dir = files_dir_;
  }
  if (dir.empty()) return {};
  const std::string rel = StorageTk::GetFileChunkPath(&path, entry);
  // The ids come off the wire: a path that would leave the directory names no file.
  if (rel.empty() || rel.front() == '/') return {};
  // Compares whole components, so a name that merely contains two dots, such as "a..b", is let
  // through.
  for (const auto& part : std::filesystem::path(rel)) {
    if (part == "..") return {};
  }
  return dir + "/" + std::to_string(target) + "/" + rel;
}

DynamicFileAttribs TestOss::FileAttrs(const std::string& file) {
  DynamicFileAttribs a;
  struct stat st {};
  // A missing file gives default attributes, not an error.
  if (stat(file.c_str(), &st) != 0) return a;
  a.size = st.st_size;
  // st_blocks counts units of 512 bytes on Linux, the same unit the chunk store uses.
  a.blocks = static_cast<uint64_t>(st.st_blocks);
  a.mtime_s = st.st_mtim.tv_sec;
  a.mtime_ns = st.st_mtim.tv_nsec;
  a.atime_s = st.st_atim.tv_sec;
  a.atime_ns = st.st_atim.tv_nsec;
  return a;
}

OrvuErr TestOss::CutChunkFile(const std::string& file, int64_t len) {
  if (len < 0) return OrvuErr::InvalidArgument;
  if (len > kMaxChunkFileLen) return OrvuErr::ArgumentTooLarge;
  std::error_code ec;
  // The error is not looked at here: if the directories could not be made, the open below fails
  // and reports an I/O error.
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  // Must be asked before the open, which creates the file and would hide whether it was there.
  const bool existed = access(file.c_str(), F_OK) == 0;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return OrvuErr::IoError;
  const int cut = ftruncate(fd, len);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  close(fd);
  if (cut == 0) return OrvuErr::OK;
  // A refused length leaves no file behind that the cut made.
  if (!existed) (void)unlink(file.c_str());
  return err == EFBIG || err == EINVAL ? OrvuErr::ArgumentTooLarge : OrvuErr::IoError;
}

// Search order: queued for this target, queued for any target, standing for this target, standing
// for any. A queued answer for any target thus beats a standing one for this target.
OssAnswer TestOss::AnswerFor(uint16_t type, uint16_t target) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint16_t t : {target, kAnyTarget}) {
    auto q = queued_.find({type, t});
    if (q != queued_.end() && !q->second.empty()) {
      OssAnswer a = q->second.front();
      q->second.pop_front();
      // Marks the answer as the test's own, so that ApplyChunkOp leaves its check value alone.
      a.scripted = true;
      return a;
    }
  }
  for (uint16_t t : {target, kAnyTarget}) {
    auto it = answers_.find({type, t});
    if (it != answers_.end()) {
      // A copy, so the standing answer serves later requests unchanged.
      OssAnswer a = it->second;
      a.scripted = true;
      return a;
    }
  }
  return OssAnswer();
}

void TestOss::SetAnswer(uint16_t type, uint16_t target, OssAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[{type, target}] = std::move(answer);
}

void TestOss::QueueAnswer(uint16_t type, uint16_t target, OssAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[{type, target}].push_back(std::move(answer));
}

// Drops standing and queued answers alike; the records stay.
void TestOss::ClearAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.clear();
  queued_.clear();
}

// Copies the list, but the copies share the decoded messages, which stay valid after ClearRecords.
std::vector<OssRecord> TestOss::records() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<OssRecord> TestOss::records(uint16_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OssRecord> out;
  std::copy_if(records_.begin(), records_.end(), std::back_inserter(out),
               [&](const OssRecord& r) { return r.type() == type; });
  return out;
}

size_t TestOss::Count(uint16_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const OssRecord& r) { return r.type() == type; }));
}

// Waits until n records exist in total, not n new ones, so it returns at once if they are already
// there; false means the time ran out. Type 0 counts records of all types.
bool TestOss::WaitFor(uint16_t type, size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    if (type == 0) return records_.size() >= n;
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(),
                                             [&](const OssRecord& r) { return r.type() == type; })) >= n;
  });
}

// WaitFor and Count start again from zero after this.
void TestOss::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

}  // namespace testpeers
