// The test mgr's link store: the answers to the link operation requests (2183).
#include <algorithm>
#include <iterator>
#include <mutex>

#include "common/net/message/NetMessageHeader.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/toolkit/Path.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestMgr.h"

namespace testpeers {

using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkOpMsg;
using s3link::BucketLinkOpRespMsg;
using s3link::BucketLinkState;

namespace {

// Linux errno numbers, sent in the reply's err as positive values; 0 there means success.
constexpr int32_t kENOENT = 2;
constexpr int32_t kEBUSY = 16;
constexpr int32_t kEEXIST = 17;
constexpr int32_t kEINVAL = 22;
constexpr int32_t kEOPNOTSUPP = 95;

// Fills in the outcome and encodes. The text goes out with an error only, so callers pass "" on
// success.
std::vector<char> Reply(BucketLinkOpRespMsg& reply, int32_t err, const char* text) {
  reply.err = err;
  if (err != 0) reply.msg = text;
  return ScriptedPeer::Encode(reply);
}

// A deleted link stays in links_ with its state changed, so being in the map does not mean that it
// is live.
bool Live(const BucketLink& link) { return link.state != BucketLinkState::kDeleted; }

std::string Normalised(const std::string& dir) { return Path(dir).str(); }

}  // namespace

// Id 0 asks for a fresh id; another id replaces whatever is stored under it and leaves
// next_link_id_ alone.
uint32_t TestMgr::PutLink(const BucketLink& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t id = link.id;
  if (id == 0) {
    // The new id lies past both the counter and the highest stored id: with links 3 and 7 and a
    // counter of 5 it is max(5, 8) = 8, and the counter moves to 9.
    id = std::max<uint32_t>(next_link_id_, links_.empty() ? 1 : links_.rbegin()->first + 1);
    next_link_id_ = id + 1;
  }
  BucketLink& stored = links_[id];
  stored = link;
  stored.id = id;
  return id;
}

std::optional<BucketLink> TestMgr::GetLink(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = links_.find(id);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

std::map<uint32_t, BucketLink> TestMgr::Links() {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_;
}

// Looks up with find, so asking about a link without runs adds no entry to link_runs_.
std::deque<s3link::LinkHistory> TestMgr::LinkRuns(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = link_runs_.find(id);
  return it == link_runs_.end() ? std::deque<s3link::LinkHistory>() : it->second;
}

// An id of 0 makes later create requests succeed with link id 0 and store nothing.
void TestMgr::SetNextLinkId(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_link_id_ = id;
}

// Governs both listings: with paging on, the plain list stops after first_page links and the paged
// list is answered; with it off, the plain list is whole and the paged one is refused.
void TestMgr::SetLinkPaging(bool paged, uint32_t first_page) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_paging_ = paged;
  link_first_page_ = first_page;
}

// Scripts are tried in the order they were added and the first match answers. A times above 0 is
// used up match by match; 0 or less lasts until ClearLinkScripts.
void TestMgr::ScriptLinkAnswer(uint8_t kind, uint8_t sub_kind, int32_t err, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_scripts_.push_back(LinkScript{kind, sub_kind, err, times});
}

void TestMgr::ClearLinkScripts() {
  std::lock_guard<std::mutex> lock(mutex_);
  link_scripts_.clear();
}

std::vector<MgrLinkRequest> TestMgr::LinkRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_requests_;
}

// Counts what AnswerLink recorded, which includes requests it refused or answered from a script.
// kAnySubKind matches whatever sub kind was sent.
size_t TestMgr::LinkRequestCount(uint8_t kind, uint8_t sub_kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(link_requests_.begin(), link_requests_.end(), [&](const MgrLinkRequest& r) {
    return r.kind == kind && (sub_kind == kAnySubKind || r.sub_kind == sub_kind);
  }));
}

// Called with mutex_ held.
std::vector<char> TestMgr::AnswerLink(const PeerMsg& msg) {
  BucketLinkOpMsg req;
  // DecodePayload gets just the bytes behind the header, so the header is handed over separately.
  req.header() = msg.header;
  // A request that does not decode gets no answer: the sender sees a broken exchange.
  if (!req.DecodePayload(msg.bytes.data() + kMsgHeaderLen, msg.bytes.size() - kMsgHeaderLen)) return {};

  MgrLinkRequest rec;
  rec.kind = req.kind;
  rec.sub_kind = req.sub_kind;
  rec.flags = req.feature_flags();
  rec.link = req.link;
  rec.all = req.all;
  rec.page = req.page;
  rec.page_size = req.page_size;
  rec.marker = req.marker;
  // Recorded before scripts and checks, so refused requests show up too.
  link_requests_.push_back(rec);

  BucketLinkOpRespMsg reply;
  reply.link_id = req.link.id;
  for (auto it = link_scripts_.begin(); it != link_scripts_.end(); ++it) {
    if (it->kind != req.kind || (it->sub_kind != kAnySubKind && it->sub_kind != req.sub_kind)) continue;
    // Copied out first, because the next line may erase the script. With times 2, the first match
    // leaves 1 and the second reaches 0 and erases it.
    const int32_t err = it->err;
    if (it->times > 0 && --it->times == 0) link_scripts_.erase(it);
    return Reply(reply, err, "scripted");
  }

  const uint32_t id = req.link.id;
  auto found = links_.find(id);
  const bool known = found != links_.end();
  const bool live = known && Live(found->second);
  const BucketLinkOp op = req.Op();

  switch (req.kind) {
    case BucketLinkOp::kCreateLink: {
      const std::string dir = Normalised(req.link.dir);
      // Deleted links are passed over, so their directory can be linked again.
      for (const auto& [other_id, other] : links_) {
        if (Live(other) && Normalised(other.dir) == dir) return Reply(reply, kEEXIST, "dir already linked");
      }
      reply.link_id = next_link_id_;
      // With the counter at 0 the create reports success with id 0 and stores no link.
      if (next_link_id_ == 0) return Reply(reply, 0, "");
      BucketLink& stored = links_[next_link_id_];
      stored = req.link;
      stored.id = next_link_id_;
      // A created link starts as new, whatever state the request carried.
      stored.state = BucketLinkState::kNew;
      ++next_link_id_;
      return Reply(reply, 0, "");
    }
    case BucketLinkOp::kDeleteLink: {
      // Tests known, not live: deleting an already deleted link succeeds again.
      if (!known) return Reply(reply, kENOENT, "no such link");
      BucketLink& stored = found->second;
      const bool running = stored.state == BucketLinkState::kImporting || stored.state == BucketLinkState::kExporting;
      if (running && !req.IsFeatureFlagSet(BucketLinkOpMsg::kFlagForceDelete)) return Reply(reply, kEBUSY, "link busy");
      // The entry stays as a tombstone, which stat, history and both listings still return.
      stored.state = BucketLinkState::kDeleted;
      return Reply(reply, 0, "");
    }
    case BucketLinkOp::kStatLink:
      if (!known) return Reply(reply, kENOENT, "no such link");
      reply.links.emplace(id, found->second);
      return Reply(reply, 0, "");
    case BucketLinkOp::kHistory: {
      if (!known) return Reply(reply, kENOENT, "no such link");
      reply.links.emplace(id, found->second);
      reply.AddFeatureFlag(BucketLinkOpRespMsg::kFlagHistory);
      // The reference needs an entry, so a link without runs gets an empty one here.
      const std::deque<s3link::LinkHistory>& runs = link_runs_[id];
      if (req.all) {
        reply.history = runs;
      } else if (!runs.empty()) {
        reply.history.push_back(runs.back());
      }
      return Reply(reply, 0, "");
    }
    case BucketLinkOp::kListLinks: {
      size_t n = 0;
      for (const auto& [link_id, link] : links_) {
        // With a first page of 2 and links 1, 4 and 9, n is 0, 1, then 2 at the test, so links 1
        // and 4 go out.
        if (link_paging_ && n++ >= link_first_page_) break;
        reply.links.emplace(link_id, link);
      }
      return Reply(reply, 0, "");
    }
    case BucketLinkOp::kListPartLinks: {
      if (!link_paging_) return Reply(reply, kEOPNOTSUPP, "paging not supported");
      if (req.page == 0 || req.page_size == 0) return Reply(reply, kEINVAL, "bad page");
      reply.AddFeatureFlag(BucketLinkOpRespMsg::kFlagTotal);
      // The total counts all stored links, deleted ones included, not just this page.
      reply.total = static_cast<uint32_t>(links_.size());
      // Pages count from 1: page 3 of size 10 skips 20, so 25 links leave 5 to send. A page past
      // the end is an empty success that still carries the total.
      const size_t skip = static_cast<size_t>(req.page - 1) * req.page_size;
      if (skip < links_.size()) {
        auto it = std::next(links_.begin(), static_cast<std::ptrdiff_t>(skip));
        for (size_t k = 0; k < req.page_size && it != links_.end(); ++k, ++it) reply.links.emplace(it->first, it->second);
      }
      return Reply(reply, 0, "");
    }
    case BucketLinkOp::kUpdateLink:
    case BucketLinkOp::kSubscribeLink:
    case BucketLinkOp::kUnSubscribeLink: {
      if (!live) return Reply(reply, kENOENT, "no such link");
      // Checked after the link, so a missing link is reported as such even when the op has no
      // name.
      if (op.Name() == nullptr) return Reply(reply, kEINVAL, "bad op");
      BucketLink& stored = found->second;
      stored.Update(req.link, op);
      if (req.kind == BucketLinkOp::kSubscribeLink) {
        // These two texts are copied from the request in addition to what Update does.
        stored.subscribe_cfg.sub_text2 = req.link.subscribe_cfg.sub_text2;
        stored.subscribe_cfg.sub_text3 = req.link.subscribe_cfg.sub_text3;
      }
      if (req.kind == BucketLinkOp::kUpdateLink && req.sub_kind == BucketLinkOp::kUpdateHistory) {
        std::deque<s3link::LinkHistory>& runs = link_runs_[id];
        // start_time identifies a run: a report with the newest run's start replaces it, another
        // start adds a run. Reports with starts 100, 100, 250 leave two runs.
        if (!runs.empty() && runs.back().start_time == req.link.history.start_time) {
          runs.back() = req.link.history;
        } else {
          runs.push_back(req.link.history);
        }
      }
      return Reply(reply, 0, "");
    }
    case BucketLinkOp::kCleanLink:
      // Cleaning changes nothing here; the answer just tells whether the link is live.
      return live ? Reply(reply, 0, "") : Reply(reply, kENOENT, "no such link");
    default:
      return Reply(reply, kEOPNOTSUPP, "not supported");
  }
}

}  // namespace testpeers
