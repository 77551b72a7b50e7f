/*
 * Serves a name lookup combined with optional create, revalidate, stat and open in one request.
 * ExecuteLocal runs these as stages that fill one LookupIntentOutcome; a stage that fails returns
 * early, and the outcome's flags tell which stages have an answer. The inode image that Lookup or
 * Create leaves in inode_ feeds the stat and the forwarded pattern, and s3_ feeds the open's
 * answer. Process must make the new entry id before the base class runs, because Lock already
 * needs it. ExecuteSlave then writes the primary's choices into the request so that the secondary
 * repeats them instead of choosing itself.
 */
#include "mds/net/handlers/open/LookupIntentMsgEx.h"

#include <fmt/format.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>

#include "common/net/message/OpCodes.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
#include "common/toolkit/StorageTk.h"
#include "common/toolkit/StringTk.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredLocks.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/create/FileOps.h"
#include "mds/net/handlers/open/OpenTk.h"
#include "mds/session/SessionFile.h"
#include "mds/session/SessionStore.h"
#include "mds/stats/ChangeLog.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

using L = LookupIntentOutcome;

// The saved outcome of a lookup answers with the lookup's reply, built from what it kept.
void SendReply(const LookupIntentOutcome& o, NetMessage::RespCtx& ctx) {
  // Flags are built up anew instead of copied, so each flag in the reply goes with fields that
  // were filled. The long stat wins if both stat bits are set.
  LookupIntentRespMsg resp;
  if (o.flags & L::kStatLong) {
    resp.flags = L::kStatLong;
  } else if (o.flags & L::kStatShort) {
    resp.flags = L::kStatShort;
  }
  if (resp.flags != 0) {
    resp.stat_result = o.stat_result;
    resp.stat = o.stat;
  }
  if (o.flags & L::kRevalidate) {
    resp.flags |= L::kRevalidate;
    resp.revalidate_result = o.revalidate_result;
  }
  if (o.flags & L::kCreate) {
    resp.flags |= L::kCreate;
    resp.create_result = o.create_result;
  }
  if (o.flags & (L::kOpen | L::kOpenReadOnly)) {
    // An outcome may hold both open bits, since a full open with the dump intent sets both; the
    // reply then names only the full open.
    resp.flags |= (o.flags & L::kOpen) ? L::kOpen : L::kOpenReadOnly;
    resp.open_result = o.open_result;
    resp.fh = o.fh;
    // Cloned because the outcome is const and may be kept to answer a retry; it has to hold on to
    // its own pattern.
    resp.pattern.reset(o.pattern ? o.pattern->clone() : nullptr);
    resp.path_info = o.path_info;
    if (o.flags & L::kProjectId) {
      resp.flags |= L::kProjectId;
      resp.project_id = o.project_id;
    }
    // At most one S3 format goes out, the first match in this order: with bits 4 and 2 both set
    // the client sees 4.
    for (uint32_t bit : {L::kS3Fmt4, L::kS3Fmt2, L::kS3Fmt1, L::kS3Fmt0}) {
      if (o.flags & bit) {
        resp.flags |= bit;
        resp.s3_info = o.s3_info;
        break;
      }
    }
  }
  resp.lookup_result = o.lookup_result;
  resp.ei = o.ei;
  ctx.SendResponse(resp);
}

// Installs SendReply during static initialisation, before a request object can be built.
const bool kReplyInstalled = [] {
  outcome::ReplySender<LookupIntentOutcome>::fn = &SendReply;
  return true;
}();

// The namespace as the lock choice reads it: the parent's dentry of the name.
class StoreDentries : public mirror_locks::DentryLookup {
 public:
  explicit StoreDentries(MetaStore* store) : store_(store) {}
  bool LookupName(const std::string& parent_id, const std::string& name, std::string* entry_id,
                  DirEntryType* type) override {
    // A missing store, parent or name all give false and leave the outputs untouched, so the
    // caller may read them only after true.
    if (store_ == nullptr) return false;
    DirRefOut ref = store_->RefDir(parent_id, true, true, false);
    if (!ref.dir) return false;
    auto [err, dentry] = ref.dir->GetDentry(name);
    if (err != OrvuErr::OK || !dentry) return false;
    *entry_id = dentry->eid();
    *type = dentry->type();
    return true;
  }

 private:
  // Borrowed; the object lives on the stack of Lock and does not outlast that call.
  MetaStore* store_;
};

MetaStore* Store() {
  StoreApp* app = StoreApp::OfCurrentThread();
  return app ? app->store_meta_store() : nullptr;
}

// Takes over all four times with their nanoseconds, so the secondary's inode can match the
// primary's exactly.
void Copy(const StatData& st, MirroredTimestamps& ts) {
  ts.btime = {st.btime.sec, st.btime.nsec};
  ts.ctime = {st.ctime.sec, st.ctime.nsec};
  ts.mtime = {st.mtime.sec, st.mtime.nsec};
  ts.atime = {st.atime.sec, st.atime.nsec};
}

}  // namespace

LookupIntentMsgEx::LookupIntentMsgEx() { (void)kReplyInstalled; }

// Refuses names that are not a single path component: "..", "a/b", or a name with a NUL byte, at
// which a C path would end early. The length limit counts bytes, not characters. An empty name
// passes here, so Process has to reject it first.
OrvuErr LookupIntentMsgEx::CheckName(const std::string& name) {
  if (name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return OrvuErr::InvalidArgument;
  }
  if (name.size() > kMaxNameLen) return OrvuErr::NameTooLong;
  return OrvuErr::OK;
}

// Stands in wherever an open's answer has no real pattern, so that the reply's open part still
// carries one.
std::unique_ptr<StripePattern> LookupIntentMsgEx::PlaceholderPattern() {
  return std::make_unique<Raid0Pattern>(1, 1, 4);
}

// Answers before any lock is taken or outcome made. A client that asked for a create looks at
// create_result, so the error is put there as well.
void LookupIntentMsgEx::Refuse(NetMessage::RespCtx& ctx, OrvuErr err) {
  LookupIntentRespMsg resp;
  resp.lookup_result = err;
  if (HasCreate()) {
    resp.flags |= LookupIntentRespMsg::kCreate;
    resp.create_result = err;
  }
  ctx.SendResponse(resp);
}

bool LookupIntentMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received LookupIntentMsg from={} pei={} ei={} f={} flags={}",
             open_tk::SockText(ctx), EscapeAuditText(pei.entry_id), ei.str(), EscapeAuditText(name), intent);
  }
  // Neither a parent nor a name can be looked up without its text, so this ends before the checks
  // that rely on them.
  if (pei.entry_id.empty() || name.empty()) {
    ORVU_LOG_FAILED_REQ(ctx, OrvuErr::InternalError, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"LookupIntent err={} msg=[{}] from={}\"",
                        OrvuErrToStr(OrvuErr::InternalError), EscapeAuditText(ToStr()),
                        open_tk::SockText(ctx));
    ctx.SendResponse(LookupIntentRespMsg());
    return true;
  }
  // The name becomes a path on disk: refuse what could leave the directory before one is formed.
  if (OrvuErr bad = CheckName(name); bad != OrvuErr::OK) {
    Refuse(ctx, bad);
    return true;
  }
  const bool forwarded = IsMirrored() && IsForwarded();
  // Only opens are tied to a client's session, so only they need the check; a forwarded request
  // arrives over the primary's connection and would fail it.
  if (HasOpen() && !forwarded && !open_tk::IsOwnClient(ctx, client, "LookupIntentMsg")) {
    Refuse(ctx, OrvuErr::PermissionDenied);
    return true;
  }
  if (forwarded && HasCreate() && !FileOps::IsValidEntryId(new_eid)) {
    // The id names files and lock keys on disk: only the form this system makes is taken.
    ORVU_LOG_FAILED_REQ(ctx, OrvuErr::InvalidArgument, LogTopic::kIoWarn, kLogWarn,
                        "IOWARN \"LookupIntent err={} msg=[{}] from={}\"",
                        OrvuErrToStr(OrvuErr::InvalidArgument), EscapeAuditText(ToStr()),
                        open_tk::SockText(ctx));
    Refuse(ctx, OrvuErr::InvalidArgument);
    return true;
  }
  if (HasCreate()) {
    StoreApp* app = StoreApp::OfCurrentThread();
    // Generated ahead of the base class call, since Lock takes a lock on this id and ExecuteLocal
    // creates the file under it. Node id 0 is used on a thread without a StoreApp.
    new_entry_id_ = StorageTk::GenerateEntryID(app ? app->local_node_id() : 0);
  }
  // Another server's plain lookup asks whether the name holds what it moved here: an insert of
  // that name under way is waited for.
  if (intent == 0 && !forwarded && mirror_tk::IsFromMetaServer(ctx) && !mirror_tk::AwaitInserts(pei.entry_id, name)) {
    // The wait did not succeed, so the name's state is still open; TryAgain makes the other server
    // ask later instead of trusting a premature answer.
    Refuse(ctx, OrvuErr::TryAgain);
    return true;
  }
  MirroredMessage::Process(ctx);
  return true;
}

// Which file to lock depends on whether the name exists: the choice gets both the id a new file
// would have and a way to look up the present one.
std::tuple<DirIDLock, ParentNameLock, FileIDLock> LookupIntentMsgEx::Lock(EntryLockStore& store) {
  StoreDentries dentries(Store());
  return mirror_locks::LookupIntentLocks(store, HasCreate(), (intent & kIntentOpen) != 0, pei.entry_id, name,
                                         new_entry_id_, dentries);
}

// Decides if files under a parent tied to S3 may be created or opened. A parent with link 0
// passes. With link 5, a client that sets kFlagS3Fmt0 is refused only if link 5 is blocked, while
// a client without that flag is refused in any case.
OrvuErr LookupIntentMsgEx::CheckParentLink(std::shared_ptr<DirInode>& dir) {
  uint32_t link = 0;
  {
    // Only the copy of the link is made under the directory lock; the check of blocked links runs
    // without it.
    std::shared_lock lock(dir->lock());
    link = dir->disk_inode().s3link_id;
  }
  if (link == 0) return OrvuErr::OK;
  if (IsFeatureFlagSet(kFlagS3Fmt0)) {
    CreateApp* create = CreateApp::OfCurrentThread();
    if (create == nullptr || !create->IsBlockedLink(link)) return OrvuErr::OK;
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", link, OpCodes::ToStr(msg_type()));
  } else {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Avoid old client use link={} msg={}", link, OpCodes::ToStr(msg_type()));
  }
  return OrvuErr::PermissionDenied;
}

// Two entry records are in play: the local entry, which the later stages work on and may change,
// and o->ei, which the client gets. They are brought together at the points where a stage returns.
// A non-null outcome is returned on every path, errors included, so there is something to answer
// with and to keep for a retry.
std::unique_ptr<MirroredMsgOutcome> LookupIntentMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) {
  auto o = std::make_unique<LookupIntentOutcome>();
  o->existed = false;
  EntryInfo entry;
  bool outdated = false;
  bool rof = false;
  const bool create = HasCreate();
  MetaStore* store = Store();
  if (store == nullptr) {
    o->lookup_result = OrvuErr::InternalError;
    return o;
  }

  // E1: the parent must exist and admit the client's files.
  if (create || (intent & kIntentOpen)) {
    DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
    OrvuErr err = ref.dir ? CheckParentLink(ref.dir) : (ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist);
    if (err != OrvuErr::OK) {
      // Set even for an open without create, so that the error travels in create_result too and
      // ProcessSlaveResponse notices it.
      o->flags |= L::kCreate;
      o->lookup_result = err;
      o->create_result = err;
      return o;
    }
  }

  // An open the client's caps refuse creates nothing either (its parent-failure form).
  if (create && (intent & kIntentOpen) && !is_secondary) {
    // Asked before Create so that a client over its cap does not leave a new, unopened file
    // behind. The secondary is not asked, as it has to follow the primary. A missing session store
    // passes here and is reported by Open.
    SessionStore* sessions = open_tk::SessionsFor(pei);
    const OrvuErr admitted = sessions != nullptr ? sessions->AdmitOpen(client) : OrvuErr::OK;
    if (admitted != OrvuErr::OK) {
      o->flags |= L::kCreate;
      o->lookup_result = admitted;
      o->create_result = admitted;
      return o;
    }
  }

  // E2: create.
  OrvuErr r = OrvuErr::OK;
  if (create) {
    r = Create(&entry, is_secondary);
    o->flags |= L::kCreate;
    switch (r) {
      case OrvuErr::OK:
        o->create_result = OrvuErr::OK;
        // Both results together mean "was not there, is now": the lookup reports the state before
        // the create, and later stages accept the entry because create_result is OK.
        o->lookup_result = OrvuErr::DontExist;
        o->ei = entry;
        break;
      case OrvuErr::AlreadyExist:
        o->existed = true;
        // Without the exclusive intent an existing file satisfies the create, and the lookup stage
        // below fetches its entry.
        o->create_result = (intent & kIntentExclusive) ? OrvuErr::AlreadyExist : OrvuErr::OK;
        break;
      case OrvuErr::DontExist:
      case OrvuErr::NoSpaceLeft:
      case OrvuErr::IoError:
      case OrvuErr::ReadonlyFilesystem:
        o->create_result = r;
        break;
      default:
        // The client sees just the codes listed above; anything else becomes InternalError, while
        // the log line below keeps the original code.
        o->create_result = OrvuErr::InternalError;
        break;
    }
    if (r != OrvuErr::OK && r != OrvuErr::AlreadyExist && r != OrvuErr::DontExist) {
      ORVU_LOG_FAILED_REQ(ctx, r, LogTopic::kGeneral, kLogWarn,
                          "Failed to create file={} pei={} err={} from={}", EscapeAuditText(name), pei.str(),
                          OrvuErrToStr(r), ctx.peer_name());
    }
    if (IsFeatureFlagSet(kFlagFileEvent)) {
      open_tk::WriteAudit(fe, fmt::format("result={}, file={}, file_path={}, peid={}, eid={}, from={}",
                                          r == OrvuErr::OK ? "SUCC" : "FAIL", EscapeAuditText(name),
                                          EscapeAuditText(fe.path), EscapeAuditText(pei.entry_id),
                                          EscapeAuditText(o->ei.entry_id), ctx.peer_name()));
    }
  }

  // E3: lookup.
  if (!(intent & kIntentNoLookup) && (!create || r == OrvuErr::AlreadyExist)) {
    // Reached without a create, or when the create met an existing name. After a successful create
    // it is skipped, as entry and inode_ are already filled.
    const OrvuErr found = Lookup(&entry, outdated, rof);
    o->lookup_result = found;
    o->ei = entry;
    if (found != OrvuErr::OK && found != OrvuErr::DontExist) {
      ORVU_LOG_FAILED_REQ(ctx, found, LogTopic::kIoWarn, kLogWarn,
                          "IOWARN \"LookupIntent err={} msg=[{}] from={}\"", OrvuErrToStr(found),
                          EscapeAuditText(ToStr()), open_tk::SockText(ctx));
    }
    // The create saw the name but the lookup could not deliver it. The answer is a short stat that
    // failed, with a link count of 1, and no later stage runs.
    if (found != OrvuErr::OK && r == OrvuErr::AlreadyExist) {
      o->flags |= L::kStatShort;
      o->stat_result = found;
      o->stat = StatData();
      o->stat.nlink = 1;
      return o;
    }
  }

  // E4: revalidate.
  if (intent & kIntentEntry) {
    o->flags |= L::kRevalidate;
    // Compares the entry the client holds with the one just found or created; on a mismatch the
    // client gets the current entry and nothing is stat'ed or opened.
    o->revalidate_result = Revalidate(&entry);
    if (o->revalidate_result != OrvuErr::OK) {
      o->ei = entry;
      ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to revalidate client_ei={} ei={} from={} err={}", ei.str(),
               entry.str(), ctx.peer_name(), OrvuErrToStr(o->revalidate_result));
      return o;
    }
  }

  // E5: a renamed open file is for the client to resolve.
  if (rof && o->lookup_result == OrvuErr::OK && o->ei.entry_type == DirEntryType::kRegularFile) {
    // The client must not treat this entry as one whose inode sits inlined in the dentry here;
    // returning now keeps stat and open away from it.
    o->ei.flags &= ~EntryInfo::kFlagInlined;
    o->lookup_result = OrvuErr::RofFile;
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "LookupIntentMsg ei={} err={}", o->ei.str(), OrvuErrToStr(OrvuErr::RofFile));
    return o;
  }

  // E6: the entry supplied.
  if (intent & kIntentNoLookup) {
    // No lookup has filled inode_ on this path, so marking the entry outdated makes the stat stage
    // read the inode instead of using an empty image.
    if (HasEntry()) entry = ei;
    o->lookup_result = OrvuErr::OK;
    outdated = true;
  }

  // E7: stat.
  const uint32_t stat_bit = (intent & kIntentStat) ? kIntentStat : (intent & kIntentStatNanos);
  const bool have_entry = o->lookup_result == OrvuErr::OK || (create && o->create_result == OrvuErr::OK);
  if (stat_bit != 0 && have_entry) {
    if (entry.entry_id.empty()) return o;
    StatData stat;
    OrvuErr err = OrvuErr::OK;
    // A fresh inlined entry came with its inode, so the stat is taken from that image and a second
    // read is saved.
    if (entry.IsInlined() && !outdated) {
      stat = inode_.stat;
    } else {
      const bool flag = (intent & kIntentNoLookup) != 0;
      err = Stat(&entry, stat, flag);
      // Only the short stat gets a second attempt, with the flag turned round: for a supplied
      // entry it tries true, then false; for a looked-up one false, then true.
      if (err != OrvuErr::OK && stat_bit == kIntentStat) err = Stat(&entry, stat, !flag);
    }
    o->flags |= stat_bit == kIntentStat ? L::kStatShort : L::kStatLong;
    o->stat_result = err;
    o->stat = stat;
    if (err != OrvuErr::OK) {
      o->ei = entry;
      // The inode being at another server is an ordinary answer, so it is not logged as a failure;
      // o->ei gives the client the owner to ask.
      if (err != OrvuErr::NotOwner) {
        ORVU_LOG_FAILED_REQ(ctx, err, LogTopic::kIoWarn, kLogWarn,
                            "IOWARN \"LookupIntent stat err={} msg=[{}] from={}\"", OrvuErrToStr(err),
                            EscapeAuditText(ToStr()), open_tk::SockText(ctx));
      }
      return o;
    }
  }

  // E8: open, with a session file or read-only on the primary.
  const bool open = (intent & kIntentOpen) != 0;
  // A full open takes precedence over the read-only one. The read-only form adds no session file,
  // so the secondary has nothing to repeat.
  const bool ro_open = !open && (intent & kIntentOpenAlt) && !is_secondary;
  if (open || ro_open) {
    // Directories, other non-regular entries and failed creates end here without an open bit,
    // which tells the client that no open was tried.
    if ((create && o->create_result != OrvuErr::OK) || entry.entry_type != DirEntryType::kRegularFile ||
        entry.entry_id.empty()) {
      return o;
    }
    std::string fh;
    PathInfo path_info;
    unsigned long project_id = 0;
    auto [err, pattern] = open ? Open(&entry, &fh, &path_info, &project_id, is_secondary)
                               : RoOpen(&entry, &fh, &path_info, &project_id, false, (intent & kIntentNoLookup) != 0);
    o->flags |= open ? L::kOpen : L::kOpenReadOnly;
    o->open_result = err;
    if (err != OrvuErr::OK) {
      // RoOpen can fail after it has written a handle and path info, so the outcome is reset to
      // hold no usable handle.
      o->fh.clear();
      o->pattern = PlaceholderPattern();
      o->path_info = PathInfo();
      // A cap's refusal wrote its own (rate-limited) line.
      if (err != OrvuErr::QuantityExceeded) {
        ORVU_LOG_FAILED_REQ(ctx, err, LogTopic::kIoWarn, kLogWarn,
                            "IOWARN \"LookupIntentMsg open err={} msg=[{}] from={}\"", OrvuErrToStr(err),
                            EscapeAuditText(ToStr()), open_tk::SockText(ctx));
      }
      return o;
    }
    o->fh = fh;
    // The outcome gets its own copy, since it may outlive this request's reference to the inode.
    o->pattern.reset(pattern ? pattern->clone() : nullptr);
    if (!o->pattern) o->pattern = PlaceholderPattern();
    o->path_info = path_info;
    if (IsFeatureFlagSet(kFlagProjectId)) {
      o->flags |= L::kProjectId;
      o->project_id = project_id;
    }
    // Tested apart from the chain below, so format 4 can be set next to one of the others;
    // SendReply then settles on 4.
    if (IsFeatureFlagSet(kFlagS3Fmt4)) {
      o->flags |= L::kS3Fmt4;
      o->s3_info = s3_;
    }
    if (IsFeatureFlagSet(kFlagS3Fmt2)) {
      o->flags |= L::kS3Fmt2;
      o->s3_info = s3_;
    } else if (IsFeatureFlagSet(kFlagS3Fmt1)) {
      o->flags |= L::kS3Fmt1;
      o->s3_info = s3_;
    } else if (IsFeatureFlagSet(kFlagS3Fmt0)) {
      o->flags |= L::kS3Fmt0;
      o->s3_info = s3_;
    }
    const bool dump = (intent & kIntentOpenAlt) && !is_secondary;
    if (dump) {
      // The dump form reports the project id even if the client did not set the project flag.
      o->flags |= L::kOpenReadOnly | L::kProjectId;
      o->project_id = project_id;
    }
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "{} {} ei={} ret={} project_id={} s3i={} from={}", open ? "Open" : "",
             dump ? "dump_inode" : "", entry.str(), OrvuErrToStr(OrvuErr::OK), o->project_id, o->s3_info.ToStr(),
             ctx.peer_name());
  }

  // E9: a run that got here counts.
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), GetOpCounterType(), user_id());
    }
  }
  // With a supplied entry the client gets back what stat and open made of it, as both work on
  // entry through a pointer.
  if (intent & kIntentNoLookup) o->ei = entry;
  return o;
}

// Finds the name in the parent and keeps the inode image in inode_ for the stat stage.
// AttrOutdated still counts as found: it becomes OK with outdated set, and the stat is then read
// from the inode. entry and inode_ change only when the name was found.
OrvuErr LookupIntentMsgEx::Lookup(EntryInfo* entry, bool& outdated, bool& rof) {
  MetaStore* store = Store();
  DirRefOut ref = store->RefDir(pei.entry_id, IsMirrored(), true, false);
  if (!ref.dir) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  auto [err, found, image] = ref.dir->GetEiAndDfi(name, rof);
  // Applies to inlined non-directories only, and runs before anything is handed to the caller.
  if ((err == OrvuErr::OK || err == OrvuErr::AttrOutdated) && found.entry_type != DirEntryType::kDirectory &&
      found.IsInlined() && store->NameMissesItsTwin(*ref.dir, name, found.entry_id, true)) {
    // A record that names an entry id not its own is damaged (logged with its path): answered
    // as such, never handed out as an id that reaches nothing or another file.
    return OrvuErr::InternalError;
  }
  if (err == OrvuErr::OK || err == OrvuErr::AttrOutdated) {
    *entry = std::move(found);
    inode_ = std::move(image);
    if (err == OrvuErr::AttrOutdated) {
      outdated = true;
      err = OrvuErr::OK;
    }
  }
  return err;
}

// Makes the file on either side. The primary chooses id, time and stripe pattern; the secondary
// takes all three from the forwarded request, so both copies end up with the same file.
OrvuErr LookupIntentMsgEx::Create(EntryInfo* entry, bool isSecondary) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = Store();
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  CreateFileInfo info;
  info.name = name;
  info.eid = isSecondary ? new_eid : new_entry_id_;
  info.uid = uid;
  info.gid = gid;
  info.mode = static_cast<int32_t>(mode);
  info.umask = umask;
  // The secondary's own clock is not used for the creation time, or the two copies would differ by
  // the time the forwarding took.
  info.create_time = isSecondary ? StatTime{file_timestamps.btime.sec, file_timestamps.btime.nsec}
                                 : StatTime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
  info.path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();

  std::unique_ptr<StripePattern> copy;
  if (isSecondary) {
    // Without the primary's pattern the secondary would choose other targets.
    if (!pattern) return OrvuErr::InvalidArgument;
    copy.reset(pattern->clone());
  }
  DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
  // Emptied first so that nothing from an earlier read shows through in what CreateFile fills in.
  inode_ = DiskFileInode();
  // A mirror secondary saves the directory once, with the primary's times.
  const bool primaryTimes = pei.IsMirrored() && IsForwarded();
  if (primaryTimes) info.dir_times = &parent_timestamps;
  const OrvuErr err =
      FileOps::CreateFile(ref.dir, &info, &preferred_targets, 0, 0, std::move(copy), entry, &inode_, 0);
  if (err != OrvuErr::OK) return err;

  MetaKV* kv = app ? app->meta_kv() : nullptr;
  // Counted only after the create succeeded, and only for a file that belongs to a project; id 0
  // means no quota to charge.
  if (inode_.project_id != 0 && kv != nullptr) {
    (void)kv->AddProjectQuotaUsed(inode_.project_id, 'f', CallContext{"Create.406", info.eid});
  }
  if (pei.IsMirrored()) {
    // Records the parent's and the new file's times in the request, from where the secondary takes
    // them.
    if (!primaryTimes) SyncTimestamp(*ref.dir, parent_timestamps);
    if (!isSecondary) Copy(inode_.stat, file_timestamps);
  }
  if (!isSecondary && IsFeatureFlagSet(kFlagFileEvent)) {
    if (ChangeLog* log = ChangeLog::OfCurrentApp()) log->eventLog(fe);
  }
  return OrvuErr::OK;
}

// Opens the inode, truncates if asked, then records the handle in the client's session. Admission
// comes first because each later step changes state. Truncation happens on the primary alone; the
// secondary gets its effect as a list of chunk attributes.
std::pair<OrvuErr, LookupIntentMsgEx::PatternRef> LookupIntentMsgEx::Open(EntryInfo* entry, std::string* fh,
                                                                          PathInfo* pathInfo,
                                                                          unsigned long* projectId,
                                                                          bool isSecondary) {
  MetaStore* store = Store();
  SessionStore* sessions = open_tk::SessionsFor(*entry);
  if (sessions == nullptr) return {OrvuErr::InternalError, nullptr};
  // A refused open changes nothing (no truncation, no times).
  if (!isSecondary) {
    const OrvuErr admitted = sessions->AdmitOpen(client);
    if (admitted != OrvuErr::OK) return {admitted, nullptr};
  }
  // A client that does not send a share mode is treated as having sent 1; the same value goes to
  // the open, the truncation and the session file, so the counts agree.
  const uint32_t share = IsFeatureFlagSet(kFlagShared) ? shared : 1;
  OpenContext octx;
  octx.entry = entry;
  octx.access_flags = flag;
  octx.share_access = share;
  octx.user_id = user_id();
  octx.request_flag = IsFeatureFlagSet(kFlagSendOwner);
  octx.caller_flag = true;
  octx.on_secondary = isSecondary;
  octx.dentry_only = true;
  octx.s3_capable = true;
  octx.search_disposal = false;
  OrvuErr err = store->OpenFile(octx);
  if (err != OrvuErr::OK) return {err, nullptr};
  std::shared_ptr<FileInode>& file = octx.file;
  if (entry->IsMirrored()) SyncTimestamp(file, file_timestamps, entry);
  // Kept in a member because ExecuteLocal copies it into the outcome after this method has
  // returned.
  s3_ = octx.s3_info;

  if (!isSecondary) {
    // Only the primary's own truncation fills the list the secondary applies; a client's goes.
    ClearFeatureFlag(kFlagChunkAttribs);
    chunk_attribs.clear();
  }
  bool truncated = false;
  if (!isSecondary && (flag & kOpenFlagTrunc)) {
    err = open_tk::TruncOnOpen(*store, file, entry, flag, share, IsFeatureFlagSet(kFlagSendOwner), user_id(), s3_,
                               chunk_attribs, &truncated);
    if (err != OrvuErr::OK) return {err, nullptr};
  }
  if (entry->IsMirrored()) {
    if (isSecondary && IsFeatureFlagSet(kFlagChunkAttribs)) file->SetDynAttribs(chunk_attribs, false);
    // Set only after a real truncation; otherwise the secondary would apply an empty list over its
    // own attributes.
    if (!isSecondary && truncated) AddFeatureFlag(kFlagChunkAttribs);
  }

  auto sf = std::make_unique<SessionFile>(*entry, octx.dir, file, flag, share, IsFeatureFlagSet(kFlagRofSupport));
  err = open_tk::AddSessionFile(*sessions, *store, client, std::move(sf), isSecondary, sfid, file, entry, flag, share);
  // These two fail the open. AlreadyExist does not: it is logged, and the client still gets a
  // handle with this session file id.
  if (err == OrvuErr::InternalError || err == OrvuErr::QuantityExceeded) return {err, nullptr};
  if (err == OrvuErr::AlreadyExist) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to add file client={} sfid={} eid={} name={}", client,
             StringTk::UIntToHexStr(sfid), EscapeAuditText(entry->entry_id), EscapeAuditText(entry->file_name));
  }
  *fh = open_tk::FileHandle(sfid, entry->entry_id);
  // Held until the return value is built, so path info, project id and pattern come from one state
  // of the inode. Only the low 32 bits of the project id are reported: 0x100000007 gives 7.
  std::shared_lock lock(file->inode_lock());
  const DiskFileInode& rec = file->disk_inode();
  *pathInfo = PathInfo{rec.orig_parent_uid, rec.orig_peid};
  *projectId = rec.project_id & 0xFFFFFFFF;
  return {OrvuErr::OK, rec.pattern};
}

// Reads what an open would report without opening: no admission check, no truncation and no
// session file. The handle is therefore built from the client's id and not from a session file id,
// so there is no session entry behind it.
std::pair<OrvuErr, LookupIntentMsgEx::PatternRef> LookupIntentMsgEx::RoOpen(EntryInfo* entry, std::string* fh,
                                                                            PathInfo* pathInfo,
                                                                            unsigned long* projectId,
                                                                            bool isSecondary, bool entrySupplied) {
  MetaStore* store = Store();
  OpenContext octx;
  octx.entry = entry;
  octx.access_flags = flag;
  octx.share_access = IsFeatureFlagSet(kFlagShared) ? shared : 1;
  octx.user_id = user_id();
  octx.request_flag = IsFeatureFlagSet(kFlagSendOwner);
  octx.caller_flag = true;
  octx.on_secondary = isSecondary;
  octx.dentry_only = true;
  octx.s3_capable = true;

  FileRefOut ref;
  OrvuErr dir_err = OrvuErr::OK;
  if (entrySupplied) {
    // A supplied entry is referenced by itself, without reading the parent; the other branch goes
    // through the parent directory and may fail there already.
    ref = store->RefFile(entry, true, false, true, false, true);
  } else {
    DirRefOut dir = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
    dir_err = dir.dir ? OrvuErr::OK : (dir.err != OrvuErr::OK ? dir.err : OrvuErr::DontExist);
    if (dir.dir) ref = store->RefFile(dir.dir, entry, true, true);
  }
  if (!ref.file) {
    // Kept at OK when the directory failed, so the log line shows which of the two steps went
    // wrong.
    const OrvuErr file_err = dir_err != OrvuErr::OK ? OrvuErr::OK : (ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist);
    ORVU_LOG_PEER(PeerLogLimiter::CurrentPeer("client=" + std::to_string(client)), LogTopic::kSessions,
                  file_err == OrvuErr::ShareViolation ? kLogDbg : kLogWarn,
                  "Failed to open file derr={} ferr={} pei={} ei={}", OrvuErrToStr(dir_err),
                  OrvuErrToStr(file_err), entry->str(), ei.str());
    return {dir_err != OrvuErr::OK ? dir_err : file_err, nullptr};
  }
  // An error here does not return at once: it goes back with the pattern, and ExecuteLocal
  // discards handle and path info for any result but OK.
  const OrvuErr err = store->LoadS3Info(ref.file, octx);
  s3_ = octx.s3_info;
  *fh = open_tk::FileHandle(client, entry->entry_id);
  std::shared_lock lock(ref.file->inode_lock());
  const DiskFileInode& rec = ref.file->disk_inode();
  *pathInfo = PathInfo{rec.orig_parent_uid, rec.orig_peid};
  *projectId = rec.project_id & 0xFFFFFFFF;
  return {err, rec.pattern};
}

OrvuErr LookupIntentMsgEx::Stat(EntryInfo* entry, StatData& stat, bool flag) {
  StoreApp* app = StoreApp::OfCurrentThread();
  const uint32_t local = app == nullptr ? 0 : app->LocalOwnerId(entry->IsMirrored());
  // Compared before the store is read. The local id depends on whether the entry is mirrored, so
  // the same server can be the owner under two different ids.
  if (entry->owner_node_id != local) return OrvuErr::NotOwner;
  const OrvuErr err = MsgHelperStat::Stat(entry, user_id(), stat, nullptr, nullptr, flag);
  if (err == OrvuErr::DontExist) ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Failed to stat ei={}", entry->str());
  return err;
}

// Id and owner must both match: an entry with the same id that now belongs to another server
// counts as gone, and the client drops its old copy.
OrvuErr LookupIntentMsgEx::Revalidate(EntryInfo* entry) {
  if (entry->entry_id == ei.entry_id && entry->owner_node_id == ei.owner_node_id) return OrvuErr::OK;
  return OrvuErr::DontExist;
}

bool LookupIntentMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  if (HasCreate()) {
    // Replaces whatever the client sent in these fields. The secondary's Create fails without a
    // pattern, so this must come before SendToSlave.
    new_eid = new_entry_id_;
    if (inode_.pattern) pattern.reset(inode_.pattern->clone());
  }
  AddFeatureFlag(kFlagTimestampsNs);
  return SendToSlave(ctx, *this, kRespMsgType, OrvuErr::OK);
}

OrvuErr LookupIntentMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  auto* resp = dynamic_cast<LookupIntentRespMsg*>(&reply);
  if (resp == nullptr) return OrvuErr::InternalError;
  // Create is judged before open, as an open after a failed create has no meaning. lookup_result
  // is left out on purpose of the reply's form: DontExist there is the normal companion of a
  // successful create. A reply with neither part counts as OK.
  if ((resp->flags & LookupIntentRespMsg::kCreate) && resp->create_result != OrvuErr::OK) return resp->create_result;
  if (resp->flags & LookupIntentRespMsg::kOpen) return resp->open_result;
  return OrvuErr::OK;
}
