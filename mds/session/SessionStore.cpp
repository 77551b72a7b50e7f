#include "mds/session/SessionStore.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/RequestOrigin.h"
#include "common/toolkit/StringTk.h"
#include "mds/session/SessionFileOps.h"

namespace {

constexpr uint32_t kGroupShift = 48;
constexpr uint64_t kClientMask = 0xFFFFFFFFull;

uint16_t GroupOfKey(uint64_t key) { return static_cast<uint16_t>(key >> kGroupShift); }
uint32_t ClientOfKey(uint64_t key) { return static_cast<uint32_t>(key & kClientMask); }

// A session is alive in a map only through its holder; taking it out hands the session over.
template <typename Map, typename It>
Session* TakeOut(Map& map, It it) {
  Session* session = it->second->getReferencedObject();
  it->second->setOwnsObject(false);
  map.erase(it);
  return session;
}

}  // namespace

SessionStore::SessionStore(SessionFileOps* fileOps) : fileOps_(fileOps) {}

SessionStore::~SessionStore() {
  ClearMetaSessions();
  ClearClientSessions();
  // Sessions still referenced at this point belong to requests that outlived the store; their
  // holders must not free them under those requests.
  for (auto& [id, holder] : client_sessions_) holder->setOwnsObject(false);
  for (auto& [key, holder] : meta_sessions_) holder->setOwnsObject(false);
}

Session* SessionStore::RefSession(uint32_t clientId, bool create) {
  {
    std::shared_lock<std::shared_mutex> guard(client_sessions_lock_);
    auto it = client_sessions_.find(clientId);
    if (it != client_sessions_.end()) return it->second->reference();
  }

  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  auto it = client_sessions_.find(clientId);
  if (it != client_sessions_.end()) return it->second->reference();
  if (!create) return nullptr;

  std::shared_ptr<void> hold;
  if (!AdmitOrigin(clientId, &hold)) return nullptr;
  auto holder = std::make_unique<SessionReferencer>(new Session(clientId, NodeType::kClient, 0, fileOps_));
  holder->getReferencedObject()->set_origin_hold(std::move(hold));
  Session* session = holder->reference();
  client_sessions_.emplace(clientId, std::move(holder));
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Created a new session client={}", clientId);
  return session;
}

namespace {

// ::ffff:a.b.c.d counts as a.b.c.d; the log limit keys the address alike.
std::string OriginKey(const IpAddr& addr) {
  return PeerLogLimiter::KeyOf(addr);
}

}  // namespace

bool SessionStore::AdmitOrigin(uint32_t clientId, std::shared_ptr<void>* hold) {
  const IpAddr* origin = RequestOrigin::Current();
  if (origin == nullptr || !sessions_per_addr_) return true;
  const uint32_t cap = std::max(1u, sessions_per_addr_());
  std::string key = OriginKey(*origin);
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(origin_counts_->mutex);
    uint32_t& count = origin_counts_->by_addr[key];
    full = count >= cap;
    if (!full) ++count;
  }
  if (full) {
    RequestOrigin::NoteRefused();
    LogOriginRefused(clientId, key, cap);
    return false;
  }
  std::weak_ptr<OriginCounts> counts = origin_counts_;
  *hold = std::shared_ptr<void>(nullptr, [counts, key = std::move(key)](void*) {
    std::shared_ptr<OriginCounts> c = counts.lock();
    if (!c) return;
    std::lock_guard<std::mutex> lock(c->mutex);
    auto it = c->by_addr.find(key);
    if (it != c->by_addr.end() && --it->second == 0) c->by_addr.erase(it);
  });
  return true;
}

void SessionStore::SetPeerLimits(std::function<uint32_t()> sessionsPerAddr, std::function<uint32_t()> filesPerSession) {
  sessions_per_addr_ = std::move(sessionsPerAddr);
  files_per_session_ = std::move(filesPerSession);
}

void SessionStore::LogOriginRefused(uint32_t clientId, const std::string& addr, uint32_t cap) {
  ORVU_LOG_PEER(addr, LogTopic::kSessions, kLogWarn,
                "Refused a new session client={} from={}: sessions_per_client_addr={}", clientId, addr, cap);
}

OrvuErr SessionStore::AdmitOpen(uint32_t clientId) {
  const IpAddr* origin = RequestOrigin::Current();
  const std::string peer = origin != nullptr ? OriginKey(*origin) : "client=" + std::to_string(clientId);
  {
    // A session leaves the map only under the exclusive lock, so it may be read here unreferenced.
    std::shared_lock<std::shared_mutex> guard(client_sessions_lock_);
    auto it = client_sessions_.find(clientId);
    if (it != client_sessions_.end()) {
      if (!files_per_session_) return OrvuErr::OK;
      const uint32_t cap = std::max(1u, files_per_session_());
      const size_t open = it->second->getReferencedObject()->file_store()->GetSize();
      if (open < cap) return OrvuErr::OK;
      guard.unlock();
      ORVU_LOG_PEER(peer, LogTopic::kSessions, kLogWarn,
                    "Refused an open: open_files_per_client={} reached client={} from={}", cap, clientId,
                    peer);
      return OrvuErr::QuantityExceeded;
    }
  }
  if (origin == nullptr || !sessions_per_addr_) return OrvuErr::OK;
  const uint32_t cap = std::max(1u, sessions_per_addr_());
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(origin_counts_->mutex);
    auto it = origin_counts_->by_addr.find(peer);
    full = it != origin_counts_->by_addr.end() && it->second >= cap;
  }
  if (!full) return OrvuErr::OK;
  LogOriginRefused(clientId, peer, cap);
  return OrvuErr::QuantityExceeded;
}

uint32_t SessionStore::SessionsOfAddr(const IpAddr& addr) {
  std::lock_guard<std::mutex> lock(origin_counts_->mutex);
  auto it = origin_counts_->by_addr.find(OriginKey(addr));
  return it != origin_counts_->by_addr.end() ? it->second : 0;
}

Session* SessionStore::RefMdsSession(uint64_t key, bool create) {
  {
    std::shared_lock<std::shared_mutex> guard(meta_sessions_lock_);
    auto it = meta_sessions_.find(key);
    if (it != meta_sessions_.end()) return it->second->reference();
  }

  std::unique_lock<std::shared_mutex> guard(meta_sessions_lock_);
  auto it = meta_sessions_.find(key);
  if (it != meta_sessions_.end()) return it->second->reference();
  if (!create) return nullptr;

  auto holder = std::make_unique<SessionReferencer>(new Session(ClientOfKey(key), NodeType::kMds, key, fileOps_));
  Session* session = holder->reference();
  meta_sessions_.emplace(key, std::move(holder));
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Created a new mds session group={} client={}", GroupOfKey(key),
           ClientOfKey(key));
  return session;
}

void SessionStore::UnrefSession(Session* session) {
  if (session->type() == NodeType::kClient) {
    std::shared_lock<std::shared_mutex> guard(client_sessions_lock_);
    auto it = client_sessions_.find(session->id());
    if (it != client_sessions_.end() && it->second->getReferencedObject() == session) it->second->release();
    return;
  }
  if (session->type() == NodeType::kMds) {
    std::shared_lock<std::shared_mutex> guard(meta_sessions_lock_);
    auto it = meta_sessions_.find(session->key());
    if (it != meta_sessions_.end() && it->second->getReferencedObject() == session) it->second->release();
    return;
  }
  ORVU_LOG(LogTopic::kSessions, kLogErr, "Invalid node={}", static_cast<uint32_t>(session->type()));
  DumpStack();
}

size_t SessionStore::GetSize(NodeType type) {
  if (type == NodeType::kClient) {
    std::shared_lock<std::shared_mutex> guard(client_sessions_lock_);
    return client_sessions_.size();
  }
  if (type == NodeType::kMds) {
    std::shared_lock<std::shared_mutex> guard(meta_sessions_lock_);
    return meta_sessions_.size();
  }
  ORVU_LOG(LogTopic::kSessions, kLogErr, "Invalid node type={}", NodeTypeToStr(type));
  DumpStack();
  return 0;
}

std::vector<uint32_t> SessionStore::GetAllSessionIDs() {
  std::shared_lock<std::shared_mutex> guard(client_sessions_lock_);
  std::vector<uint32_t> ids;
  ids.reserve(client_sessions_.size());
  for (const auto& [id, holder] : client_sessions_) ids.push_back(id);
  return ids;
}

std::vector<uint64_t> SessionStore::GetAllSessionKeys() {
  std::shared_lock<std::shared_mutex> guard(meta_sessions_lock_);
  std::vector<uint64_t> keys;
  keys.reserve(meta_sessions_.size());
  for (const auto& [key, holder] : meta_sessions_) keys.push_back(key);
  return keys;
}

Session* SessionStore::RemoveSessionUnlocked(uint32_t clientId) {
  auto it = client_sessions_.find(clientId);
  if (it == client_sessions_.end() || it->second->getRefCount() != 0) return nullptr;
  Session* session = TakeOut(client_sessions_, it);
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Removed client sessions client={}", clientId);
  return session;
}

void SessionStore::SyncSessions(const std::vector<uint32_t>& clientIds, std::list<Session*>& removed,
                                std::list<uint32_t>& unremovable, const std::list<uint32_t>& keep) {
  std::vector<uint32_t> present(clientIds);
  std::sort(present.begin(), present.end());

  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  std::vector<uint32_t> gone;
  for (const auto& [id, holder] : client_sessions_) {
    if (!std::binary_search(present.begin(), present.end(), id)) gone.push_back(id);
  }
  for (uint32_t id : gone) {
    if (std::find(keep.begin(), keep.end(), id) != keep.end()) {
      unremovable.push_back(id);
      continue;
    }
    Session* session = RemoveSessionUnlocked(id);
    if (session) {
      removed.push_back(session);
    } else {
      unremovable.push_back(id);
    }
  }
}

bool SessionStore::PutBackSession(Session* session) {
  if (session == nullptr || session->type() != NodeType::kClient) return false;
  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  auto [it, inserted] = client_sessions_.try_emplace(session->id(), nullptr);
  if (!inserted) return false;
  it->second = std::make_unique<SessionReferencer>(session);
  return true;
}

void SessionStore::GetMetaSessionVecByID(uint32_t clientId,
                                         std::vector<std::tuple<uint16_t, uint32_t, Session*>>& out) {
  std::unique_lock<std::shared_mutex> guard(meta_sessions_lock_);
  for (auto it = meta_sessions_.begin(); it != meta_sessions_.end();) {
    const uint64_t key = it->first;
    if (ClientOfKey(key) != clientId || it->second->getRefCount() != 0) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    out.emplace_back(GroupOfKey(key), ClientOfKey(key), TakeOut(meta_sessions_, it));
    it = next;
  }
}

void SessionStore::CloseAndFreeFiles(Session* session) {
  std::list<SessionFile*> files;
  std::list<uint32_t> referenced;
  session->file_store()->RemoveAllFiles(&files, &referenced);
  if (!referenced.empty()) {
    // Another request still works on these files and on the session: leave both to it.
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Session file still references in unreferenced session");
    return;
  }
  for (SessionFile* file : files) {
    if (!file->rof.renamed && file->fptr && fileOps_) {
      OrvuErr err = fileOps_->CloseFile(file->fptr, &file->ei, file->af, file->sa, false, true);
      if (err != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kSessions, kLogWarn,
                 "Faild to close file client={} sfid={} peid={} eid={} fname={} access_flags={} shared_access={} "
                 "shared_access_cleanuped={} err={}",
                 session->id(), StringTk::UIntToHexStr(file->id), file->ei.parent_entry_id, file->ei.entry_id,
                 file->ei.file_name, file->af, file->sa, file->sac, OrvuErrToStr(err));
      }
    }
    delete file;
  }
  delete session;
}

bool SessionStore::ClearClientSessions() {
  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  ORVU_LOG(LogTopic::kSessions, kLogDbg, "Will clear client sessions size={}", client_sessions_.size());
  std::vector<uint32_t> ids;
  for (const auto& [id, holder] : client_sessions_) ids.push_back(id);
  for (uint32_t id : ids) {
    Session* session = RemoveSessionUnlocked(id);
    if (!session) {
      ORVU_LOG(LogTopic::kSessions, kLogWarn, "Session still referenced id={}", id);
      continue;
    }
    CloseAndFreeFiles(session);
  }
  return true;
}

void SessionStore::ClearMetaSessions() {
  std::unique_lock<std::shared_mutex> guard(meta_sessions_lock_);
  ORVU_LOG(LogTopic::kSessions, kLogInfo, "Will clear mds sessions size={}", meta_sessions_.size());
  for (auto it = meta_sessions_.begin(); it != meta_sessions_.end();) {
    if (it->second->getRefCount() != 0) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    Session* session = TakeOut(meta_sessions_, it);
    // Not closed (the inodes are the client sessions' business), but freed.
    session->file_store()->RemoveAllFiles();
    delete session;
    it = next;
  }
}

bool SessionStore::Clear(NodeType type) {
  if (type == NodeType::kMds) {
    ClearMetaSessions();
    return true;
  }
  return ClearClientSessions();
}

uint64_t SessionStore::GetLastUnusedSeqNo(uint32_t clientId) {
  Session* session = RefSession(clientId, false);
  if (!session) return 0;
  uint64_t result = session->GetLastUnusedSeqNo();
  UnrefSession(session);
  return result;
}

bool SessionStore::SetResyncRunning(uint32_t nodeType) {
  if (nodeType == static_cast<uint32_t>(NodeType::kClient)) return !client_resync_running_.exchange(true);
  if (nodeType == static_cast<uint32_t>(NodeType::kMds)) return !meta_resync_running_.exchange(true);
  return true;
}

void SessionStore::SetResyncStopped(uint32_t nodeType) {
  if (nodeType == static_cast<uint32_t>(NodeType::kClient)) client_resync_running_ = false;
  if (nodeType == static_cast<uint32_t>(NodeType::kMds)) meta_resync_running_ = false;
}

void SessionStore::InvalidateRofSessionFile(
    const std::string& entryId, uint32_t newOwnerId, const std::string& newParentId,
    const std::map<uint32_t, std::map<uint32_t, uint32_t>>& newIdsByClient, const std::string& aux) {
  std::unique_lock<std::shared_mutex> guard(client_sessions_lock_);
  for (const auto& [clientId, newIds] : newIdsByClient) {
    auto it = client_sessions_.find(clientId);
    if (it == client_sessions_.end()) continue;
    it->second->getReferencedObject()->file_store()->InvalidateRofSessionFile(entryId, newOwnerId, newParentId,
                                                                             newIds, aux);
  }
}

int64_t SessionStore::GetClientRefCount(uint32_t clientId) {
  std::shared_lock<std::shared_mutex> guard(client_sessions_lock_);
  auto it = client_sessions_.find(clientId);
  return it == client_sessions_.end() ? -1 : it->second->getRefCount();
}

void SessionStore::DumpStack() {
  constexpr int kMaxFrames = 32;
  constexpr int kLoggedFrames = 10;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  char** symbols = backtrace_symbols(frames, count);
  if (!symbols) return;

  for (int i = 0; i < count && i < kLoggedFrames; ++i) {
    std::string frame(symbols[i]);
    size_t open = frame.find('(');
    size_t plus = open == std::string::npos ? std::string::npos : frame.find('+', open);
    size_t close = plus == std::string::npos ? std::string::npos : frame.find(')', plus);
    if (close == std::string::npos) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}", frame);
      continue;
    }
    std::string mangled = frame.substr(open + 1, plus - open - 1);
    std::string offset = frame.substr(plus + 1, close - plus - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{} {} {}", frame, name, offset);
  }
  std::free(symbols);
}
