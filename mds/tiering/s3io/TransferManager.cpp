/*
 * Moves files to and from an S3 store in parts of at most one buffer, run as tasks on an executor.
 * UploadFile and DownloadFile fill a handle, and Start queues its planning, which cuts the parts.
 * SubmitParts queues a task for each unfinished part, and whichever call of PartEnded brings the
 * pending count to zero ends the transfer; an upload that fits one buffer is sent by the planning
 * task itself. Plan, finished parts, upload id and stream survive a failure in the handle, so a
 * retry moves only what is missing. No request is sent while a handle's lock is held.
 */
#include "mds/tiering/s3io/TransferManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <istream>
#include <new>

#include "common/toolkit/StringTk.h"

namespace tiering {

namespace {

// 5 TiB, the largest object a store holds, in parts of 8 MiB, with room to spare.
constexpr uint64_t kMaxDownloadParts = uint64_t{1} << 20;

// Gives a local failure the shape of a store error, so a handle carries one error type; the name
// tells the two apart.
s3http::S3ErrorInfo LocalError(const std::string& what) {
  s3http::S3ErrorInfo e;
  e.kind = s3http::kind::kUnknown;
  e.name = "LocalIoFailed";
  e.message = what;
  return e;
}

// The store refuses a range that starts at or past the end of the object with this error; a
// download that learned the size from the object's head says so itself.
s3http::S3ErrorInfo RangeError() {
  s3http::S3ErrorInfo e;
  e.kind = s3http::kind::kUnknown;
  e.name = "InvalidRange";
  e.message = "The requested range is not satisfiable";
  e.http_status = 416;
  return e;
}

// Uses the name and status of a refused If-Match, so a change noticed here looks like one noticed
// by the store.
s3http::S3ErrorInfo ChangedError(const std::string& expected, const std::string& served) {
  s3http::S3ErrorInfo e;
  e.kind = s3http::kind::kUnknown;
  e.name = "PreconditionFailed";
  e.message = "object changed during the transfer: started at ETag " + expected + ", a part came from " + served;
  e.http_status = 412;
  return e;
}

// Reads exactly len bytes at off; false on a short file or an error.
bool ReadAt(int fd, char* dst, uint64_t len, uint64_t off) {
  while (len > 0) {
    // pread may return fewer bytes than asked, so the loop goes on with the rest: after 5 of 8
    // bytes it asks for 3 at off + 5. A return of 0 is the end of the file.
    ssize_t n = pread(fd, dst, len, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dst += n;
    len -= static_cast<uint64_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return true;
}

// Turns the hex digest back into bytes before encoding, because Content-MD5 is the Base64 of the
// 16 digest bytes, not of their 32 hex digits. The pair "5d" becomes the single byte 0x5d.
std::string Md5Base64(const char* data, size_t len) {
  std::string hex;
  StringTk::GetMD5(hex, data, len);
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return StringTk::Base64Encode(raw);
}

// Closes its descriptor at the end of the scope, early returns included. It accepts the -1 of a
// failed open and then closes nothing; copying is forbidden because two owners would close the
// same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// No thread starts here; the first Submit starts them. A count of 0 is raised to 1.
PooledThreadExecutor::PooledThreadExecutor(uint32_t threads) : threads_(std::max<uint32_t>(threads, 1)) {}

PooledThreadExecutor::~PooledThreadExecutor() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Set under the lock, so that a worker between testing its condition and falling asleep cannot
    // miss the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

bool PooledThreadExecutor::started() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !workers_.empty();
}

void PooledThreadExecutor::Submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The start is tried once only; if no thread came up then, later tasks run in their callers as
    // well.
    if (workers_.empty() && !start_tried_) {
      start_tried_ = true;
      // The count may come from a bucket record: the threads that could start serve the queue;
      // with none at all the task runs here, so its transfer still ends.
      try {
        workers_.reserve(threads_);
        for (uint32_t i = 0; i < threads_; i++) workers_.emplace_back([this] { Loop(); });
      } catch (const std::exception&) {
      }
    }
    if (!workers_.empty()) {
      queue_.push_back(std::move(task));
      // A moved-from std::function has unspecified content, so it is emptied explicitly: the test
      // below tells a queued task from one still to be run here.
      task = nullptr;
    }
  }
  if (task) {
    // Runs without the lock, since a task may call Submit itself, as the planning does for its
    // parts.
    task();
    return;
  }
  wake_.notify_one();
}

void PooledThreadExecutor::Loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return stop_ || !queue_.empty(); });
      // An empty queue here means stop_ is set, so tasks already queued are still run before the
      // destructor's join returns.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

// Returns at once when the transfer has ended, whatever its status; after a retry it waits for the
// new attempt.
void TransferHandle::WaitUntilFinished() {
  std::unique_lock<std::mutex> guard(lock_);
  done_cv_.wait(guard, [&] { return !running_; });
}

TransferStatus TransferHandle::GetStatus() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

// Meaningful when the status is kFailed: Start does not clear the error, so a retry that succeeds
// leaves the older one in place.
s3http::S3ErrorInfo TransferHandle::GetLastError() const {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

std::map<std::string, std::string> TransferHandle::GetMetadata() const {
  std::lock_guard<std::mutex> guard(lock_);
  return meta_;
}

uint64_t TransferHandle::GetBytesTransferred() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_;
}

uint64_t TransferHandle::GetBytesTotalSize() const {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}

std::shared_ptr<const AwsAsyncContext> TransferHandle::GetContext() const {
  std::lock_guard<std::mutex> guard(lock_);
  return context_;
}

std::string TransferHandle::GetMultipartUploadId() const {
  std::lock_guard<std::mutex> guard(lock_);
  return upload_id_;
}

bool TransferHandle::IsMultipart() const {
  std::lock_guard<std::mutex> guard(lock_);
  return multipart_;
}

std::shared_ptr<TransferManager> TransferManager::Create(Config config) {
  return std::make_shared<TransferManager>(std::move(config));
}

// The heap limit becomes a number of buffers: 64 MiB with buffers of 8 MiB allows 8. At least one
// is allowed, or TakeBuffer would wait forever, and a buffer size of 0 becomes 1 to keep the
// division defined.
TransferManager::TransferManager(Config config)
    : client_(std::move(config.client)),
      executor_(config.executor),
      buffer_size_(std::max<uint64_t>(config.buffer_size, 1)),
      max_buffers_(static_cast<size_t>(std::max<uint64_t>(config.max_heap / buffer_size_, 1))),
      content_md5_(config.compute_content_md5),
      upload_progress_(std::move(config.upload_progress)) {}

// Blocks while all allowed buffers are in use, which bounds the memory of all transfers of this
// manager together. The result may be empty after a failed allocation; any other buffer must go
// back through GiveBuffer.
std::unique_ptr<char[]> TransferManager::TakeBuffer() {
  std::unique_lock<std::mutex> guard(buffer_lock_);
  buffer_free_.wait(guard, [&] { return !free_buffers_.empty() || buffers_made_ < max_buffers_; });
  if (!free_buffers_.empty()) {
    auto buf = std::move(free_buffers_.back());
    free_buffers_.pop_back();
    return buf;
  }
  // Counted before the lock is dropped for the allocation, so that threads arriving meanwhile
  // cannot exceed the limit.
  buffers_made_++;
  guard.unlock();
  // The part size comes from a bucket record: a failed allocation ends the part, not the process.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[buffer_size_]);
  if (!buf) {
    {
      std::lock_guard<std::mutex> relock(buffer_lock_);
      // Gives the reserved place back; one waiter is then woken, as it may now try an allocation
      // of its own.
      buffers_made_--;
    }
    buffer_free_.notify_one();
  }
  return buf;
}

s3http::S3ErrorInfo TransferManager::NoBufferError() const {
  s3http::S3ErrorInfo e = LocalError("cannot allocate a part buffer of " + std::to_string(buffer_size_) + " bytes");
  e.name = "OutOfMemory";
  return e;
}

void TransferManager::GiveBuffer(std::unique_ptr<char[]> buf) {
  {
    std::lock_guard<std::mutex> guard(buffer_lock_);
    free_buffers_.push_back(std::move(buf));
  }
  buffer_free_.notify_one();
}

std::shared_ptr<TransferHandle> TransferManager::UploadFile(const std::string& path, const std::string& bucket,
                                                            const std::string& key, const std::string& content_type,
                                                            const std::map<std::string, std::string>& metadata,
                                                            std::shared_ptr<const AwsAsyncContext> context) {
  auto h = std::make_shared<TransferHandle>();
  h->upload_ = true;
  h->path_ = path;
  h->bucket_ = bucket;
  h->key_ = key;
  h->content_type_ = content_type;
  h->user_meta_ = metadata;
  h->context_ = std::move(context);
  Start(h);
  return h;
}

// Restarts only a failed transfer that has stopped; any other handle comes back unchanged. The
// path may differ, but the parts keep the offsets cut from the first file, so the new file must
// hold the same bytes.
std::shared_ptr<TransferHandle> TransferManager::RetryUpload(const std::string& path,
                                                             const std::shared_ptr<TransferHandle>& handle) {
  {
    std::lock_guard<std::mutex> guard(handle->lock_);
    if (handle->running_ || handle->status_ != TransferStatus::kFailed) return handle;
    handle->path_ = path;
  }
  Start(handle);
  return handle;
}

// A count of 0 reads from offset to the end of the object.
std::shared_ptr<TransferHandle> TransferManager::DownloadFile(const std::string& bucket, const std::string& key,
                                                              uint64_t offset, uint64_t count, StreamFactory factory,
                                                              const DownloadConfiguration& config,
                                                              const std::string& target,
                                                              std::shared_ptr<const AwsAsyncContext> context) {
  (void)config;
  auto h = std::make_shared<TransferHandle>();
  h->upload_ = false;
  h->path_ = target;
  h->bucket_ = bucket;
  h->key_ = key;
  h->object_offset_ = offset;
  h->count_ = count;
  h->factory_ = std::move(factory);
  h->context_ = std::move(context);
  Start(h);
  return h;
}

std::shared_ptr<TransferHandle> TransferManager::RetryDownload(const std::shared_ptr<TransferHandle>& handle) {
  {
    std::lock_guard<std::mutex> guard(handle->lock_);
    if (handle->running_ || handle->status_ != TransferStatus::kFailed) return handle;
  }
  // Called after the handle's lock is released, because Start takes it again and std::mutex is not
  // recursive.
  Start(handle);
  return handle;
}

void TransferManager::Start(const std::shared_ptr<TransferHandle>& h) {
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    h->status_ = TransferStatus::kInProgress;
    // Set before the task is queued; otherwise WaitUntilFinished could return before the transfer
    // had begun.
    h->running_ = true;
    h->failed_ = false;
  }
  // The task shares ownership of the handle but holds the manager by plain pointer, so the manager
  // must outlive its running transfers.
  executor_->Submit([this, h] {
    if (h->upload_) {
      PlanUpload(h);
    } else {
      PlanDownload(h);
    }
  });
}

// Only records the failure, a later one replacing an earlier one. Other parts carry on, and what
// they finish need not be moved again by a retry.
void TransferManager::Fail(const std::shared_ptr<TransferHandle>& h, const s3http::S3ErrorInfo& err) {
  std::lock_guard<std::mutex> guard(h->lock_);
  h->error_ = err;
  h->failed_ = true;
}

void TransferManager::Finish(const std::shared_ptr<TransferHandle>& h, TransferStatus status) {
  std::shared_ptr<std::iostream> stream;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    if (h->stream_) h->stream_->flush();
    // The caller reopens and syncs the file after the transfer: every byte must be in it by then.
    if (status == TransferStatus::kCompleted) stream.swap(h->stream_);
  }
  // Destroyed before running_ drops, so a waiter finds the stream released. After a failure it is
  // only flushed and stays in the handle for the retry.
  stream.reset();
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    h->status_ = status;
    h->running_ = false;
  }
  h->done_cv_.notify_all();
}

void TransferManager::PlanUpload(const std::shared_ptr<TransferHandle>& h) {
  std::string path;
  bool planned;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    path = h->path_;
    planned = h->planned_;
  }
  // A retry skips this block and keeps the done marks of the first plan.
  if (!planned) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Fail(h, LocalError("cannot stat " + path + ": " + std::strerror(errno)));
      Finish(h, TransferStatus::kFailed);
      return;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    std::lock_guard<std::mutex> guard(h->lock_);
    h->total_ = size;
    // With a buffer of 8 MiB, a file of exactly 8 MiB goes up in one request, while 20 MiB becomes
    // parts 1, 2 and 3 of 8, 8 and 4 MiB.
    h->multipart_ = size > buffer_size_;
    h->parts_.clear();
    if (!h->multipart_) {
      h->parts_.push_back({0, size, 0, false, 0, ""});
    } else {
      int32_t number = 1;
      for (uint64_t off = 0; off < size; off += buffer_size_) {
        h->parts_.push_back({off, std::min(buffer_size_, size - off), number++, false, 0, ""});
      }
    }
    h->planned_ = true;
  }

  s3http::Fields headers;
  std::string bucket, key, upload_id;
  bool multipart;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    if (!h->content_type_.empty()) headers.emplace_back("content-type", h->content_type_);
    for (const auto& [k, v] : h->user_meta_) headers.emplace_back(s3http::MetaHeader(k), v);
    bucket = h->bucket_;
    key = h->key_;
    upload_id = h->upload_id_;
    multipart = h->multipart_;
  }

  if (!multipart) {
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    uint64_t size = h->parts_[0].length;
    if (fd.get() < 0) {
      Fail(h, LocalError("cannot open " + path + ": " + std::strerror(errno)));
      Finish(h, TransferStatus::kFailed);
      return;
    }
    uint64_t off = 0;
    s3http::BodyIO io;
    io.read_size = size;
    io.read = [&](char* dst, size_t cap) -> size_t {
      ssize_t n = pread(fd.get(), dst, cap, static_cast<off_t>(off));
      if (n <= 0) return 0;
      off += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    };
    // Lets the body be read again from the first byte when the request has to be repeated.
    io.rewind = [&] { off = 0; };
    std::string etag;
    // An empty file is sent without a body reader.
    s3http::S3Outcome out = client_->PutObject(bucket, key, headers, size ? &io : nullptr, {}, &etag);
    if (!out.ok) {
      Fail(h, out.error);
      Finish(h, TransferStatus::kFailed);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(h->lock_);
      h->parts_[0].done = true;
      h->bytes_ = size;
      h->meta_["ETag"] = etag;
    }
    Finish(h, TransferStatus::kCompleted);
    return;
  }

  // A retry finds the id of its first attempt and continues that upload, whose finished parts are
  // still at the store.
  if (upload_id.empty()) {
    s3http::S3Outcome out = client_->CreateMultipartUpload(bucket, key, headers, &upload_id);
    if (!out.ok) {
      Fail(h, out.error);
      Finish(h, TransferStatus::kFailed);
      return;
    }
    std::lock_guard<std::mutex> guard(h->lock_);
    h->upload_id_ = upload_id;
  }
  SubmitParts(h);
}

void TransferManager::PlanDownload(const std::shared_ptr<TransferHandle>& h) {
  bool planned;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    planned = h->planned_;
  }
  // A retry sends no new HEAD and keeps the first ETag, so parts written earlier are not joined
  // with those of a newer version.
  if (!planned) {
    uint64_t offset = h->object_offset_;
    uint64_t total = h->count_;
    // The head names the version every part must come from and, to the end, the size to cut.
    s3http::ObjectHead head;
    s3http::S3Outcome out = client_->HeadObject(h->bucket_, h->key_, &head);
    if (!out.ok) {
      Fail(h, out.error);
      Finish(h, TransferStatus::kFailed);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(h->lock_);
      h->start_etag_ = head.etag;
      if (total == 0) {
        h->meta_ = head.meta;
        h->meta_["ETag"] = head.etag;
      }
    }
    if (total == 0) {
      // Offset 100 in an object of 100 bytes is refused. An empty object read from 0 passes and
      // yields no parts, so the transfer completes without a GET.
      if (offset >= head.size && !(offset == 0 && head.size == 0)) {
        Fail(h, RangeError());
        Finish(h, TransferStatus::kFailed);
        return;
      }
      total = head.size - offset;
    }
    // The size comes from the store: a claim too large to cut into parts is refused, not planned.
    if (total / buffer_size_ >= kMaxDownloadParts) {
      // With parts of 8 MiB the bound is reached at 8 TiB. It applies to a caller's count as well,
      // since total holds either.
      Fail(h, LocalError("object of " + std::to_string(total) + " bytes has too many parts of " +
                         std::to_string(buffer_size_)));
      Finish(h, TransferStatus::kFailed);
      return;
    }
    std::lock_guard<std::mutex> guard(h->lock_);
    h->total_ = total;
    // Set even for a single part; PartEnded looks at the direction first, so a download never
    // sends a completion request.
    h->multipart_ = true;
    h->parts_.clear();
    int32_t number = 1;
    for (uint64_t off = 0; off < total; off += buffer_size_) {
      h->parts_.push_back({off, std::min(buffer_size_, total - off), number++, false, 0, ""});
    }
    h->planned_ = true;
  }
  std::shared_ptr<std::iostream> stream;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    // The factory is not called again while a stream is held: a retry writes into the one that
    // already has the finished parts.
    if (!h->stream_ && h->factory_) {
      h->stream_ = h->factory_();
      // A base of -1 marks a stream that cannot be written; each part then fails with a local
      // error. Otherwise part offsets count from the position the factory left: base 100 puts
      // offset 8388608 at 8388708.
      h->stream_base_ = -1;
      if (h->stream_ && h->stream_->good()) h->stream_base_ = static_cast<int64_t>(h->stream_->tellp());
    }
  }
  SubmitParts(h);
}

// Queues the parts not yet done, by index, as the list of parts no longer changes once planned.
void TransferManager::SubmitParts(const std::shared_ptr<TransferHandle>& h) {
  std::vector<size_t> todo;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    for (size_t i = 0; i < h->parts_.size(); i++) {
      if (!h->parts_[i].done) todo.push_back(i);
    }
    // One count for this submitter, so that the last part cannot end the transfer early.
    h->pending_ = todo.size() + 1;
  }
  for (size_t i : todo) {
    executor_->Submit([this, h, i] {
      if (h->upload_) {
        UploadPartTask(h, i);
      } else {
        DownloadPartTask(h, i);
      }
    });
  }
  // Gives up the submitter's own count. With nothing left to do, as for an empty object, this call
  // ends the transfer.
  PartEnded(h);
}

void TransferManager::UploadPartTask(const std::shared_ptr<TransferHandle>& h, size_t index) {
  TransferHandle::Part part;
  std::string path, bucket, key, upload_id;
  bool abort;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    abort = h->abort_;
    part = h->parts_[index];
    path = h->path_;
    bucket = h->bucket_;
    key = h->key_;
    upload_id = h->upload_id_;
  }
  if (abort) {
    // A skipped part must still be counted down, or the transfer would never end.
    PartEnded(h);
    return;
  }
  std::unique_ptr<char[]> buf = TakeBuffer();
  if (!buf) {
    Fail(h, NoBufferError());
    PartEnded(h);
    return;
  }
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Each part opens the file for itself and reads at its own offset, so parallel parts share no
  // file position.
  if (fd.get() < 0 || !ReadAt(fd.get(), buf.get(), part.length, part.offset)) {
    Fail(h, LocalError("cannot read " + path + " at " + std::to_string(part.offset)));
  } else {
    std::string md5 = content_md5_ ? Md5Base64(buf.get(), part.length) : "";
    std::string etag;
    s3http::S3Outcome out = client_->UploadPart(bucket, key, upload_id, part.number,
                                                std::string_view(buf.get(), part.length), md5, &etag);
    if (out.ok) {
      std::lock_guard<std::mutex> guard(h->lock_);
      TransferHandle::Part& p = h->parts_[index];
      p.done = true;
      p.etag = etag;
      h->bytes_ += p.length - p.moved;
      p.moved = p.length;
    } else {
      Fail(h, out.error);
    }
  }
  // Returned after a failure too; a lost buffer would lower the limit for good and could leave
  // TakeBuffer waiting.
  GiveBuffer(std::move(buf));
  // Called without the handle's lock, so the callback may use the handle's getters, and before
  // PartEnded, so this part still keeps the transfer open.
  if (upload_progress_) upload_progress_(*this, h);
  PartEnded(h);
}

void TransferManager::DownloadPartTask(const std::shared_ptr<TransferHandle>& h, size_t index) {
  TransferHandle::Part part;
  uint64_t base;
  std::string start_etag;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    part = h->parts_[index];
    base = h->object_offset_;
    start_etag = h->start_etag_;
  }
  std::unique_ptr<char[]> buf = TakeBuffer();
  if (!buf) {
    Fail(h, NoBufferError());
    PartEnded(h);
    return;
  }
  uint64_t got = 0;
  s3http::BodyIO io;
  io.sink = [&](const char* data, size_t len) {
    // Keeps the copy inside the buffer, which holds at least part.length bytes; got never exceeds
    // that length, so the subtraction cannot wrap.
    if (len > part.length - got) return false;  // more than the range asked for
    std::memcpy(buf.get() + got, data, len);
    got += len;
    return true;
  };
  uint64_t first = base + part.offset;
  // HTTP ranges include their last byte, hence the - 1: base 100, offset 8388608 and length
  // 8388608 give "bytes=8388708-16777315".
  std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + part.length - 1);
  s3http::ObjectHead head;
  s3http::S3Outcome out = client_->GetObject(h->bucket_, h->key_, range, &io, &head, start_etag);
  if (!out.ok) {
    Fail(h, out.error);
  } else if (!start_etag.empty() && !head.etag.empty() && head.etag != start_etag) {
    // A store that ignores If-Match still names the version it served.
    Fail(h, ChangedError(start_etag, head.etag));
  } else {
    // Held across seek and write, because all parts share one stream; another part's seek in
    // between would send these bytes to the wrong place.
    std::lock_guard<std::mutex> guard(h->lock_);
    // With an explicit count the metadata comes from the first part's reply; otherwise planning
    // has taken it from the HEAD.
    if (index == 0 && h->count_ != 0) {
      h->meta_ = head.meta;
      h->meta_["ETag"] = head.etag;
    }
    bool written = false;
    if (h->stream_ && h->stream_base_ >= 0) {
      h->stream_->seekp(h->stream_base_ + static_cast<int64_t>(part.offset));
      h->stream_->write(buf.get(), static_cast<std::streamsize>(got));
      written = h->stream_->good();
    }
    if (!written) {
      h->error_ = LocalError("cannot write the download stream of " + h->key_);
      h->failed_ = true;
    } else {
      TransferHandle::Part& p = h->parts_[index];
      p.done = true;
      // Adds only what exceeds the bytes counted for this part before; min keeps the unsigned
      // difference from wrapping.
      h->bytes_ += got - std::min(got, p.moved);
      p.moved = got;
    }
  }
  GiveBuffer(std::move(buf));
  PartEnded(h);
}

void TransferManager::SendAbort(const std::shared_ptr<TransferHandle>& h) {
  std::string bucket, key, upload_id;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    // Sends at most one abort per handle, and none before the store has given an upload id.
    if (h->abort_sent_ || h->upload_id_.empty()) return;
    h->abort_sent_ = true;
    bucket = h->bucket_;
    key = h->key_;
    upload_id = h->upload_id_;
  }
  client_->AbortMultipartUpload(bucket, key, upload_id);
}

void TransferManager::AbortMultipartUpload(const std::shared_ptr<TransferHandle>& handle) {
  bool idle;
  {
    std::lock_guard<std::mutex> guard(handle->lock_);
    // Set before the request goes out, so upload parts that have not started yet see it and skip
    // their work.
    handle->abort_ = true;
    idle = !handle->running_;
  }
  SendAbort(handle);
  if (idle) {
    std::lock_guard<std::mutex> guard(handle->lock_);
    // A running transfer gets this status from PartEnded instead. Once aborted, a handle is
    // refused by the retry calls, which restart only kFailed.
    if (handle->status_ != TransferStatus::kCompleted) handle->status_ = TransferStatus::kAborted;
  }
}

void TransferManager::PartEnded(const std::shared_ptr<TransferHandle>& h) {
  bool abort, failed, upload, multipart;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    // Exactly one caller per attempt sees the count reach 0, so the completion below runs once.
    if (--h->pending_ > 0) return;
    abort = h->abort_;
    failed = h->failed_;
    upload = h->upload_;
    multipart = h->multipart_;
  }
  // Tested before failed, so parts that broke because the upload was aborted do not turn the
  // result into kFailed.
  if (abort) {
    Finish(h, TransferStatus::kAborted);
    return;
  }
  if (failed) {
    Finish(h, TransferStatus::kFailed);
    return;
  }
  if (!upload || !multipart) {
    Finish(h, TransferStatus::kCompleted);
    return;
  }
  std::vector<s3http::CompletedPartRef> parts;
  std::string bucket, key, upload_id;
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    // The parts were cut in ascending number order, which is the order S3 demands in a completion
    // request.
    for (const auto& p : h->parts_) parts.push_back({p.number, p.etag});
    bucket = h->bucket_;
    key = h->key_;
    upload_id = h->upload_id_;
  }
  std::string etag;
  s3http::S3Outcome out = client_->CompleteMultipartUpload(bucket, key, upload_id, parts, &etag);
  if (!out.ok) {
    // All parts stay marked done, so a retry uploads nothing and only repeats the completion
    // request.
    Fail(h, out.error);
    Finish(h, TransferStatus::kFailed);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(h->lock_);
    h->meta_["ETag"] = etag;
  }
  Finish(h, TransferStatus::kCompleted);
}

}  // namespace tiering
