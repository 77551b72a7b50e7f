// The session store images: store images of both kinds with their saved outcomes and lock
// states, the lock-state blocks of every version, the per-entry image of a moved open file,
// the image files, and damaged input.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/message/EncDec.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/session/LockState.h"
#include "mds/session/SessionStore.h"
#include "tests/mds/session/SessionTestSupport.h"

namespace {

using session_test::LogCapture;
using session_test::MakeEntry;
using session_test::RecordingFileOps;
using session_test::Token;
using LockOutcome = FlockOutcome<FLockEntryRespMsg, 3025>;

// The store is keyed by this whole value, while the session's id() and the client= of its log
// lines show the low part, 44.
constexpr uint64_t kMdsKey = (3ull << 48) | 44;

// The pid follows from the client, 70 + client, so client 1 prints as pid=71 in the text check of
// LockBlocksOfEveryVersion.
EntryLockDetails Entry(uint32_t client, int64_t fd, const std::string& id, int32_t flags) {
  EntryLockDetails d;
  d.client_id = client;
  d.fd = fd;
  d.pid = 70 + static_cast<int32_t>(client);
  d.lock_id = id;
  d.flags = flags;
  return d;
}

// Both bounds are handed over as they are and printed as start-end; the pid is a fixed 9 because
// no check needs it to differ between ranges.
RangeLockDetails Range(uint32_t client, uint64_t start, uint64_t end, const std::string& id, int32_t flags) {
  RangeLockDetails d;
  d.client_id = client;
  d.pid = 9;
  d.lock_id = id;
  d.flags = flags;
  d.start = start;
  d.end = end;
  return d;
}

// Every member holds something distinct, tagged so that two states never share a value.
LockState FullState(const std::string& tag) {
  LockState s;
  s.exclusive_append_flock_ = Entry(1, 11, tag + "ap", kFlockExclusive);
  s.append_flock_waiters_ = {Entry(2, 12, tag + "apw", kFlockExclusive)};
  // A waiter id set repeats the lock ids of its waiter lists, so the state stays consistent in
  // itself. Where exclusive and shared waiters have separate lists, one set covers both.
  s.append_flock_waiter_ids_ = {tag + "apw"};
  s.exclusive_entry_flock_ = Entry(3, 13, tag + "ex", kFlockExclusive | kFlockNoWait);
  s.shared_entry_flocks_ = {Entry(4, 14, tag + "sh1", kFlockShared), Entry(5, 2, tag + "sh2", kFlockShared)};
  s.exclusive_entry_flock_waiters_ = {Entry(6, 16, tag + "exw", kFlockExclusive)};
  s.shared_entry_flock_waiters_ = {Entry(7, 17, tag + "shw", kFlockShared)};
  s.entry_flock_waiter_ids_ = {tag + "exw", tag + "shw"};
  s.exclusive_range_flocks_ = {Range(8, 0, 9, tag + "r1", kFlockExclusive), Range(8, 20, 29, tag + "r2", kFlockExclusive)};
  s.shared_range_flocks_ = {Range(9, 40, 49, tag + "r3", kFlockShared)};
  s.exclusive_range_flock_waiters_ = {Range(10, 0, 5, tag + "rw1", kFlockExclusive)};
  s.shared_range_flock_waiters_ = {Range(11, 1, 2, tag + "rw2", kFlockShared)};
  s.range_flock_waiter_ids_ = {tag + "rw1", tag + "rw2"};
  s.win_exclusive_range_flocks_ = {Range(12, 100, 199, tag + "w1", kFlockExclusive)};
  s.win_shared_range_flocks_ = {Range(13, 300, 399, tag + "w2", kFlockShared)};
  s.win_exclusive_range_flock_waiters_ = {Range(14, 100, 110, tag + "ww1", kFlockExclusive)};
  s.win_shared_range_flock_waiters_ = {Range(15, 300, 310, tag + "ww2", kFlockShared)};
  s.win_range_flock_waiter_ids_ = {tag + "ww1", tag + "ww2"};
  // These ids name the two win holders set above, not the waiters. Version 4 lock blocks are the
  // first to carry this set, so the version 3 case depends on it having a value of its own.
  s.win_range_flock_granted_ids_ = {tag + "w1", tag + "w2"};
  return s;
}

// Runs the callback twice: an encoder without a buffer measures, then a second one fills a buffer
// of exactly that size. The callback must therefore write the same bytes on both calls and must
// not change what it encodes.
std::vector<char> Bytes(const std::function<void(Encoder&)>& write) {
  Encoder measure;
  write(measure);
  std::vector<char> buf(measure.position());
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  write(enc);
  EXPECT_TRUE(buf.empty() || enc.Ok());
  return buf;
}

// The fixture's ops_ serves source and target stores alike. It maps an entry id to the inode a
// load receives (lockInodes) and an inode to its locks (lockStates), and it records the references
// taken, so a test can follow a lock from one inode to another.
class SessionImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it has to be writable, and dir_ may be
    // taken from it only after the call.
    char pattern[] = "/tmp/orvu-sessions-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A client session file of eid on inode (a fresh inode when none is given).
  SessionFile* File(const std::string& eid, std::shared_ptr<FileInode> inode = nullptr) {
    // The callers pass the raw pointer on to AddFile and never delete it themselves. The last
    // argument, true, marks a client that can follow a moved file; the per-entry test builds one
    // with false to see the image refused.
    return new SessionFile(MakeEntry(eid), Token<DirInode>(), inode ? inode : Token<FileInode>(), 2, 1, true);
  }

  static void SaveOutcome(Session* session, uint64_t seqno, OrvuErr result) {
    auto [slot, inserted] = session->AcquireManagedMirroredMsgOutcome(0, seqno, false);
    // A sequence number that already has a slot would fail here instead of silently overwriting
    // the earlier outcome.
    ASSERT_TRUE(inserted);
    slot->SetOutcome(std::make_unique<LockOutcome>(result));
  }
  // A slot whose request is still running.
  static void RunningSlot(Session* session, uint64_t seqno) { session->AcquireManagedMirroredMsgOutcome(0, seqno, false); }

  // Encoding is not a pure read: for kMds it removes the slots without outcome from the live
  // store, which later counts rely on. A null buffer becomes an empty vector, so callers check the
  // size before they read words from it.
  static std::vector<char> Image(SessionStore& store, NodeType type) {
    auto [buf, size] = store.EncodeToBuf(type);
    EXPECT_NE(buf, nullptr);
    return buf ? std::vector<char>(buf.get(), buf.get() + size) : std::vector<char>();
  }

  static uint32_t Word(const std::vector<char>& image, size_t at) {
    uint32_t v = 0;
    // Builds a little-endian word from its highest byte down: 05 00 00 00 gives 5. The cast to
    // unsigned char keeps a byte such as 0xFF from being sign-extended into the upper bits. The
    // caller must make sure that at + 3 lies inside the image.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(image[at + i]);
    return v;
  }

  std::string dir_;
  RecordingFileOps ops_;
};

TEST_F(SessionImageTest, EmptyStoresWriteSixteenBytesAndLoadNothing) {
  SessionStore store(&ops_);
  for (NodeType type : {NodeType::kClient, NodeType::kMds}) {
    const std::vector<char> image = Image(store, type);
    // The sixteen bytes are four words: marker, version 4, session count 0 and lock entry count 0.
    // The check is fatal because the reads below would otherwise run past a shorter image.
    ASSERT_EQ(image.size(), 16u);
    EXPECT_EQ(Word(image, 0), 0xFFFFFFFFu);
    EXPECT_EQ(Word(image, 4), 4u);
    EXPECT_EQ(Word(image, 8), 0u);
    EXPECT_EQ(Word(image, 12), 0u);
    SessionStore target(&ops_);
    EXPECT_TRUE(target.DecodeFromBuf(image.data(), image.size(), type));
    EXPECT_EQ(target.GetSize(type), 0u);
  }
  Encoder none;
  store.Encode(none, NodeType::kOss, false);
  EXPECT_EQ(none.position(), 0u) << "other types write nothing";
}

TEST_F(SessionImageTest, ClientImageRoundTripsFilesOutcomesAndOneLockEntryPerInode) {
  LogCapture log;
  SessionStore store(&ops_);
  auto shared = Token<FileInode>();
  // Locks are looked up by inode pointer, so both files made on this inode, E1 of session 5 and E1
  // of session 9, share this one state.
  ops_.lockStates[shared.get()] = FullState("a");

  Session* s5 = store.RefSession(5, true);
  // The store picks the id here; it is kept because the loaded session must offer the file under
  // the same id.
  const uint32_t f51 = s5->file_store()->AddFile(File("E1", shared));
  s5->file_store()->AddFile(File("E2"));
  SaveOutcome(s5, 7, OrvuErr::WouldBlock);
  RunningSlot(s5, 8);
  Session* s9 = store.RefSession(9, true);
  s9->file_store()->AddFile(File("E1", shared));  // the same inode: one lock entry
  // Renamed away but still holding its inode: a client image leaves its locks out all the same.
  SessionFile* moved = File("E3");
  moved->rof.renamed = true;
  s9->file_store()->AddFile(moved);
  store.UnrefSession(s5);
  store.UnrefSession(s9);

  const std::vector<char> image = Image(store, NodeType::kClient);
  // The running slot is kept in a client image, with presence byte 0.
  EXPECT_EQ(s5->GetOutcomeCount(), 2u);
  ASSERT_GE(image.size(), 24u);
  EXPECT_EQ(Word(image, 8), 2u);
  EXPECT_EQ(Word(image, 12), 5u) << "clients in ascending id";
  EXPECT_TRUE(log.Contains("Encoded client sessions size=2"));

  // The inodes for the load differ from those the image was written from, so locks found on them
  // must have come through the bytes. E3 gets one too, so its absence from lockRefs below is due
  // to the image and not to a failed lookup.
  ops_.lockInodes["E1"] = Token<FileInode>();
  ops_.lockInodes["E2"] = Token<FileInode>();
  ops_.lockInodes["E3"] = Token<FileInode>();
  SessionStore target(&ops_);
  ASSERT_TRUE(target.DecodeFromBuf(image.data(), image.size(), NodeType::kClient));
  ASSERT_EQ(target.GetAllSessionIDs(), (std::vector<uint32_t>{5, 9}));
  Session* back = target.RefSession(5, false);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(*back->file_store() == *s5->file_store());
  // Reading drops the slot without outcome; the saved one answers again.
  EXPECT_EQ(back->GetOutcomeCount(), 1u);
  // Asking for the saved sequence number again yields the existing slot, hence inserted is false.
  // A lost outcome would instead give a new, empty slot.
  auto [slot, inserted] = back->AcquireManagedMirroredMsgOutcome(0, 7, false);
  EXPECT_FALSE(inserted);
  ASSERT_NE(slot->outcome, nullptr);
  EXPECT_EQ(slot->outcome->GetResult(), OrvuErr::WouldBlock);
  EXPECT_EQ(slot->outcome->MsgType(), 3025u);
  SessionFile* f = back->file_store()->RefFile(f51);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->fptr, nullptr) << "client files are re-opened";
  // The file reference goes back before the session reference, as the file belongs to that
  // session's store.
  back->file_store()->ReleaseFile(f, nullptr);
  target.UnrefSession(back);

  // E1 is written once (two sessions, one inode), E2 once, the renamed E3 not at all; E2's
  // inode had no lock state, so it reads back empty.
  std::vector<std::string> refs;
  for (const auto& [eid, disposal] : ops_.lockRefs) {
    refs.push_back(eid);
    EXPECT_TRUE(disposal) << "a store image looks among unlinked-while-open files first";
  }
  // The order follows the sessions by id and their files: session 5 gives E1 and E2, and session
  // 9's E1 adds nothing as its inode was already written.
  EXPECT_EQ(refs, (std::vector<std::string>{"E1", "E2"}));
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E1"].get()], FullState("a"));
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E2"].get()], LockState());
  // Every reference a load takes on an inode to restore its locks must have been given back by
  // now.
  EXPECT_EQ(ops_.lockRefsHeld, 0);
}

TEST_F(SessionImageTest, MdsImageDropsRunningSlotsFirstAndKeepsRenamedFiles) {
  LogCapture log;
  SessionStore store(&ops_);
  Session* s = store.RefMdsSession(kMdsKey, true);
  SaveOutcome(s, 3, OrvuErr::OK);
  RunningSlot(s, 4);
  // This session holds nothing but a running slot, so it shows that a session left empty by the
  // dropping is still written and counted, which gives the size of 2 after loading.
  Session* idle = store.RefMdsSession(kMdsKey + 1, true);
  RunningSlot(idle, 9);
  auto inode = Token<FileInode>();
  ops_.lockStates[inode.get()] = FullState("m");
  // An mds image keeps a renamed file, locks included; the inode's second file adds no entry.
  SessionFile* file = File("E1", inode);
  file->rof.renamed = true;
  s->file_store()->AddFile(file, 1);
  s->file_store()->AddFile(File("E2", inode), 2);
  store.UnrefSession(s);
  store.UnrefSession(idle);

  const std::vector<char> image = Image(store, NodeType::kMds);
  // The count is taken from the live session after encoding: slot 4 is gone from the store itself
  // and the saved slot 3 remains.
  EXPECT_EQ(s->GetOutcomeCount(), 1u);
  EXPECT_EQ(idle->GetOutcomeCount(), 0u) << "an all-empty session is written with slot count 0";
  EXPECT_TRUE(log.Contains("Dropped empty outcome client=44 type=1 mds_key=" + std::to_string(kMdsKey) + " seqno=4"));
  // Encoding passes over the sessions twice, once to measure and once to write. The first pass
  // drops slots 4 and 9 with one line apiece, and the second finds none left, so both passes see
  // the same contents.
  EXPECT_EQ(log.Count("Dropped empty outcome"), 2u) << "once per slot, the measuring pass drops them";

  ops_.lockInodes["E1"] = Token<FileInode>();
  ops_.lockInodes["E2"] = Token<FileInode>();
  SessionStore target(&ops_);
  ASSERT_TRUE(target.DecodeFromBuf(image.data(), image.size(), NodeType::kMds));
  // Both files came back, but they share an inode, so a single lock entry was written, under the
  // first file's entry E1.
  ASSERT_EQ(ops_.lockRefs.size(), 1u);
  EXPECT_EQ(ops_.lockRefs[0].first, "E1");
  EXPECT_EQ(target.GetSize(NodeType::kMds), 2u);
  Session* back = target.RefMdsSession(kMdsKey, false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->file_store()->GetSize(), 2u) << "renamed files stay in an mds image";
  EXPECT_EQ(back->GetOutcomeCount(), 1u);
  EXPECT_EQ(back->id(), 44u);
  target.UnrefSession(back);
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E1"].get()], FullState("m"));
}

TEST_F(SessionImageTest, TwoEntriesOfOneClientMergeAndOldVersionsLoad) {
  // Files without inode reference hold no lock state: the images end with an empty section.
  auto bare = [](const std::string& eid) { return new SessionFile(MakeEntry(eid), nullptr, nullptr, 2, 1, true); };
  SessionStore store(&ops_);
  Session* s = store.RefSession(5, true);
  s->file_store()->AddFile(bare("E1"), 10);
  SaveOutcome(s, 2, OrvuErr::OK);
  store.UnrefSession(s);
  std::vector<char> first = Image(store, NodeType::kClient);
  // Clearing lets the second image be made for the same client 5 with a different file, so the two
  // records can be joined below under one key.
  store.ClearClientSessions();
  s = store.RefSession(5, true);
  s->file_store()->AddFile(bare("E2"), 11);
  store.UnrefSession(s);
  std::vector<char> second = Image(store, NodeType::kClient);

  // One image with both entries of client 5: the session records of both, then no lock entry.
  std::vector<char> both(first.begin(), first.end() - 4);
  // Skips the second image's marker, version and session count, 3 * 4 = 12 bytes. Its last four
  // bytes, a lock count of 0, stay and close the joined image in place of the four cut from the
  // first.
  both.insert(both.end(), second.begin() + 12, second.end());
  // Byte 8 is the low byte of the little-endian session count, so 1 becomes 2.
  both[8] = 2;
  SessionStore target(&ops_);
  ASSERT_TRUE(target.DecodeFromBuf(both.data(), both.size(), NodeType::kClient));
  ASSERT_EQ(target.GetSize(NodeType::kClient), 1u);
  Session* merged = target.RefSession(5, false);
  EXPECT_EQ(merged->file_store()->GetSize(), 2u);
  EXPECT_EQ(merged->GetOutcomeCount(), 1u) << "the first session keeps its outcomes";
  target.UnrefSession(merged);

  // A version-3 image (an earlier release) loads; version 5 and a wrong marker do not.
  struct Case {
    uint32_t marker;
    uint32_t version;
    bool loads;
  };
  // Only the two header words change between the cases; the body stays the one written as version
  // 4. An image with files, an outcome and an empty lock section therefore reads the same under
  // version 3.
  for (const Case& c : {Case{0xFFFFFFFF, 3, true}, Case{0xFFFFFFFF, 5, false}, Case{0xFFFFFFFE, 4, false}}) {
    LogCapture log;
    std::vector<char> image = first;
    std::memcpy(image.data(), &c.marker, 4);
    std::memcpy(image.data() + 4, &c.version, 4);
    SessionStore other(&ops_);
    EXPECT_EQ(other.DecodeFromBuf(image.data(), image.size(), NodeType::kClient), c.loads) << c.version;
    // A refused header must leave the store empty, so it is checked before any session is added.
    EXPECT_EQ(other.GetSize(NodeType::kClient), c.loads ? 1u : 0u);
    if (!c.loads) {
      EXPECT_TRUE(log.Contains(fmt::format("Failed to decode header={} version={}", c.marker, c.version)));
    }
  }
}

TEST_F(SessionImageTest, DamagedImagesFailWithoutHarm) {
  SessionStore store(&ops_);
  Session* s = store.RefSession(5, true);
  auto inode = Token<FileInode>();
  ops_.lockStates[inode.get()] = FullState("d");
  s->file_store()->AddFile(File("E1", inode));
  SaveOutcome(s, 2, OrvuErr::OK);
  store.UnrefSession(s);
  Session* m = store.RefMdsSession(kMdsKey, true);
  m->file_store()->AddFile(File("E1", inode));
  SaveOutcome(m, 2, OrvuErr::OK);
  store.UnrefSession(m);
  ops_.lockInodes["E1"] = Token<FileInode>();

  for (NodeType type : {NodeType::kClient, NodeType::kMds}) {
    const std::vector<char> image = Image(store, type);
    // Every cut short of the whole image is refused; the sessions read before the cut stay.
    for (size_t cut = 0; cut < image.size(); ++cut) {
      // A fresh store for every length keeps sessions read before one cut from mixing with the
      // next. Cut 0 passes no bytes at all and must be refused as well.
      SessionStore target(&ops_);
      std::vector<char> part(image.begin(), image.begin() + cut);
      EXPECT_FALSE(target.DecodeFromBuf(part.data(), part.size(), type)) << cut;
    }
    SessionStore whole(&ops_);
    // The uncut image must load, or the refusals above would prove nothing about the cuts.
    EXPECT_TRUE(whole.DecodeFromBuf(image.data(), image.size(), type));
  }

  // Forged counts: sessions, open files and slots far beyond the input end at its end.
  std::vector<char> image = Image(store, NodeType::kClient);
  // Offset 8 is the session count and offset 44 lies inside the first session's record. Four 0xFF
  // bytes make a count of 4294967295, so the decoder has to stop at the end of the input and not
  // trust the number.
  for (size_t at : {size_t{8}, size_t{44}}) {
    std::vector<char> forged = image;
    std::memset(forged.data() + at, 0xFF, 4);
    SessionStore target(&ops_);
    EXPECT_FALSE(target.DecodeFromBuf(forged.data(), forged.size(), NodeType::kClient)) << at;
  }

  // A record whose id is not its key, or an mds record in a client image, is refused: the
  // session would be found under one key and released under another.
  std::vector<char> wrongId = image;
  // The key at offset 12 stays 5 while the id at offset 16 becomes 6.
  wrongId[16] = 6;
  std::vector<char> wrongType = image;
  // Offset 20 holds the record's node type; 1 is the mds type, as the log lines of the mds test
  // print it.
  wrongType[20] = 1;
  for (const auto& bad : {wrongId, wrongType}) {
    SessionStore target(&ops_);
    EXPECT_FALSE(target.DecodeFromBuf(bad.data(), bad.size(), NodeType::kClient));
    // Unlike a cut image, which may leave earlier sessions in the store, a refused record must not
    // be added itself.
    EXPECT_EQ(target.GetSize(NodeType::kClient), 0u);
  }
}

TEST_F(SessionImageTest, LockBlocksOfEveryVersion) {
  const LockState full = FullState("n");
  // The decode targets start from this state, so a field that the version does not carry can be
  // told apart from one that was read or cleared.
  const LockState old = FullState("o");
  using encdec::Collection;
  // The block as the given version lays it out; -1: the unmarked oldest form.
  auto block = [&](int version) {
    return Bytes([&](Encoder& e) {
      if (version >= 0) {
        // The marker tells a versioned block from the oldest form, which begins directly with the
        // first lock.
        e.Put<uint32_t>(0xFFFFFFFF);
        e.Put<uint32_t>(static_cast<uint32_t>(version));
      }
      const LockState& s = full;
      // These five fields are the whole of the unmarked form and of versions 0 and 1. Later
      // versions only append to them: 2 adds the win holders, 3 the waiters and their ids, 4 the
      // granted ids.
      e % s.exclusive_append_flock_ % s.exclusive_entry_flock_ % Collection<true>(s.shared_entry_flocks_) %
          Collection<true>(s.exclusive_range_flocks_) % Collection<true>(s.shared_range_flocks_);
      if (version >= 0 && version < 2) return;
      if (version < 0) return;
      e % Collection<true>(s.win_exclusive_range_flocks_) % Collection<true>(s.win_shared_range_flocks_);
      if (version < 3) return;
      e % Collection<true>(s.append_flock_waiters_) % s.append_flock_waiter_ids_ %
          Collection<true>(s.exclusive_entry_flock_waiters_) % Collection<true>(s.shared_entry_flock_waiters_) %
          s.entry_flock_waiter_ids_ % Collection<true>(s.exclusive_range_flock_waiters_) %
          Collection<true>(s.shared_range_flock_waiters_) % s.range_flock_waiter_ids_ %
          Collection<true>(s.win_exclusive_range_flock_waiters_) %
          Collection<true>(s.win_shared_range_flock_waiters_) % s.win_range_flock_waiter_ids_;
      if (version < 4) return;
      e % s.win_range_flock_granted_ids_;
    });
  };
  // What a reader of that version must take from the block; the rest keeps the old contents.
  auto expected = [&](int version) {
    LockState want = old;
    want.exclusive_append_flock_ = full.exclusive_append_flock_;
    want.exclusive_entry_flock_ = full.exclusive_entry_flock_;
    want.shared_entry_flocks_ = full.shared_entry_flocks_;
    want.exclusive_range_flocks_ = full.exclusive_range_flocks_;
    want.shared_range_flocks_ = full.shared_range_flocks_;
    if (version < 2) return want;
    want.win_exclusive_range_flocks_ = full.win_exclusive_range_flocks_;
    want.win_shared_range_flocks_ = full.win_shared_range_flocks_;
    if (version < 3) return want;
    LockState w = full;
    // Version 3 carries every field except the granted ids, so the expectation is the full state
    // with just this set taken from the old one.
    w.win_range_flock_granted_ids_ = old.win_range_flock_granted_ids_;
    if (version < 4) return w;
    return full;
  };
  struct Case {
    const char* what;
    int written;  // the layout in the block
    int read;     // the version word the block carries (-1: unmarked)
    int as;       // the fields a reader takes
  };
  // Version 0 uses the layout of 1 with another number stamped on it, and 9 that of 4: an unknown
  // higher version is read with the newest known layout, not refused as a store image of version 5
  // is.
  const Case cases[] = {
      {"unmarked", -1, -1, 1}, {"version 0", 1, 0, 1}, {"version 1", 1, 1, 1}, {"version 2", 2, 2, 2},
      {"version 3", 3, 3, 3},  {"version 4", 4, 4, 4}, {"version 9 reads as 4", 4, 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> bytes = block(c.written < 0 ? -1 : c.written);
    // The version word sits after the 4-byte marker. The unmarked form has lock data at that
    // offset, so it must be left alone.
    if (c.read >= 0) std::memcpy(bytes.data() + 4, &c.read, 4);
    LockState target = old;
    Decoder dec(bytes.data(), bytes.size());
    target.Decode(dec);
    ASSERT_TRUE(dec.Good());
    // The reader must use up the block exactly, because in a lock section the next entry starts
    // right behind it.
    EXPECT_EQ(dec.position(), bytes.size());
    EXPECT_EQ(target, expected(c.as));
  }

  // The writer writes version 4, exactly the layout above; an empty block is 200 bytes.
  EXPECT_EQ(Bytes([&](Encoder& e) { full.Encode(e); }), block(4));
  // The sum is 8 bytes for marker and version, 2 * 28 for the two single holders, and 17 empty
  // collections at 8 bytes: 8 + 56 + 136 = 200.
  EXPECT_EQ(Bytes([](Encoder& e) { LockState().Encode(e); }).size(), 200u);
  EXPECT_EQ(Bytes([](Encoder& e) { e % EntryLockDetails(); }).size(), 28u);
  EXPECT_EQ(Bytes([](Encoder& e) { e % RangeLockDetails(); }).size(), 36u);
  EXPECT_EQ(Entry(1, 3, "L", kFlockExclusive).ToStr(), "(client=1 fd=3 pid=71 id=L flags=2(xw))");
  // The two kinds of lock label their flags differently, flags= for entries and flag= for ranges,
  // and the text must match exactly. With kFlockNoWait set the w after the kind is missing.
  EXPECT_EQ(Range(2, 5, 9, "R", kFlockShared | kFlockNoWait).ToStr(), "(client=2 pid=9 id=R range=5-9 flag=12(s))");
}

TEST_F(SessionImageTest, LockSectionSkipsGoneFilesAndStopsAtDamage) {
  LogCapture log;
  const LockState a = FullState("a");
  const LockState b = FullState("b");
  // Builds the lock section as it ends a store image: a count, then for each entry its entry info
  // and its lock block. The states are passed by pointer and must outlive the call.
  auto section = [&](const std::vector<std::pair<std::string, const LockState*>>& entries) {
    return Bytes([&](Encoder& e) {
      e.Put<uint32_t>(static_cast<uint32_t>(entries.size()));
      for (const auto& [eid, state] : entries) {
        e % MakeEntry(eid);
        state->Encode(e);
      }
    });
  };
  // GONE gets no inode on purpose, so referencing it gives DontExist.
  ops_.lockInodes["E2"] = Token<FileInode>();
  ops_.lockInodes["E3"] = Token<FileInode>();
  SessionStore store(&ops_);

  const std::vector<char> bytes = section({{"GONE", &a}, {"E2", &b}});
  Decoder dec(bytes.data(), bytes.size());
  // A file that no longer exists does not fail the section, but its lock block still has to be
  // read to its end, or the decoder would take the middle of it for E2's entry.
  EXPECT_TRUE(store.DecodeLockStates(dec, false));
  EXPECT_EQ(dec.position(), bytes.size());
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E2"].get()], b) << "the entry after a gone file reads right";
  EXPECT_TRUE(log.Contains("[INFO]")) << log.Read();
  EXPECT_TRUE(log.Contains("Failed to ref file ei=(owner=7 peid=P1 eid=GONE f=f type=2) err=DontExist"));
  EXPECT_FALSE(ops_.lockRefs[0].second) << "without tryDisposal";

  // A collection whose size word disagrees with its records fails the section, and the
  // inode's locks stay as they were.
  std::vector<char> damaged = section({{"E3", &a}});
  // The size word of the shared holders: after the count, the entry, marker and version and
  // the two 28-byte holders.
  const size_t sharedSize = 4 + Bytes([&](Encoder& e) { e % MakeEntry("E3"); }).size() + 8 + 2 * 28;
  ASSERT_LT(sharedSize + 4, damaged.size());
  // Raises just the size word, so the count and the records behind it stay intact and the mismatch
  // alone must be noticed.
  damaged[sharedSize] += 4;
  Decoder bad(damaged.data(), damaged.size());
  EXPECT_FALSE(store.DecodeLockStates(bad, false));
  EXPECT_TRUE(log.Contains("Failed to decode lock count=0 ei="));
  // The collections before the damaged one decoded well, yet none of them may reach the inode: a
  // block is applied whole or not at all.
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E3"].get()], LockState());

  // Any other reference failure ends the section at once.
  ops_.refResults["E2"] = OrvuErr::IoError;
  const std::vector<char> again = section({{"E2", &a}, {"E3", &a}});
  Decoder stop(again.data(), again.size());
  EXPECT_FALSE(store.DecodeLockStates(stop, true));
  EXPECT_TRUE(log.Contains("[WARN]"));
  // E3 has an inode and an undamaged block, so its empty state shows that nothing after the failed
  // E2 was applied.
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E3"].get()], LockState());
  EXPECT_EQ(ops_.lockRefsHeld, 0);
}

TEST_F(SessionImageTest, PerEntryImageMovesOneEntrysFilesUnderNewIds) {
  SessionStore source(&ops_);
  auto inode = Token<FileInode>();
  ops_.lockStates[inode.get()] = FullState("e");
  Session* s5 = source.RefSession(5, true);
  s5->file_store()->AddFile(File("E1", inode), 100);
  s5->file_store()->AddFile(File("E2"), 101);
  Session* s6 = source.RefSession(6, true);
  s6->file_store()->AddFile(File("E1", inode), 200);
  source.UnrefSession(s5);
  source.UnrefSession(s6);

  int fileCount = 0;
  auto [buf, size] = source.EncodeRelated("E1", fileCount);
  ASSERT_NE(buf, nullptr);
  // E1 is open as file 100 of session 5 and file 200 of session 6; file 101 belongs to E2 and is
  // left out.
  EXPECT_EQ(fileCount, 2);

  SessionStore target(&ops_);
  Session* existing = target.RefSession(5, true);
  existing->file_store()->AddFile(File("E9"), 100);  // the old id is taken here
  target.UnrefSession(existing);
  ops_.lockInodes["E1"] = Token<FileInode>();
  const EntryInfo moved = MakeEntry("E1", "NEWP", "g");
  // Maps a client id to its old file ids, and those to the ids used in the target store. With
  // false as the last argument of DecodeByEid the decoder fills it; with true it reads from it.
  std::map<uint32_t, std::map<uint32_t, uint32_t>> newIds;
  Decoder dec(buf.get(), size);
  target.DecodeByEid(dec, "E1", moved, newIds, false);
  ASSERT_TRUE(dec.Good());
  // The lock section follows the sessions in the same buffer, so it must be read with the same
  // decoder and after DecodeByEid.
  ASSERT_TRUE(target.DecodeLockStates(dec, false));
  EXPECT_EQ(dec.position(), size);

  ASSERT_EQ(newIds.size(), 2u);
  // The size is asserted before the lookup below, since operator[] would quietly insert a 0 for a
  // missing id.
  ASSERT_EQ(newIds[5].size(), 1u);
  const uint32_t newId = newIds[5][100];
  EXPECT_NE(newId, 100u) << "a merged file gets a new id";
  EXPECT_EQ(newIds[6], (std::map<uint32_t, uint32_t>{{200, 200}})) << "a new session keeps its ids";
  Session* merged = target.RefSession(5, false);
  // One file is the target's own E9 and the other the moved E1.
  EXPECT_EQ(merged->file_store()->GetSize(), 2u);
  SessionFile* f = merged->file_store()->RefFile(newId);
  ASSERT_NE(f, nullptr);
  // The file takes the entry passed by the caller, with the new parent and name, not the one
  // stored in the image.
  EXPECT_EQ(f->ei, moved);
  EXPECT_NE(f->fptr, nullptr);
  merged->file_store()->ReleaseFile(f, nullptr);
  target.UnrefSession(merged);
  // Two session files of the entry: two lock entries, both of the one inode.
  EXPECT_EQ(ops_.lockRefs.size(), 2u);
  EXPECT_EQ(ops_.lockStates[ops_.lockInodes["E1"].get()], FullState("e"));

  // With the ids given (the secondary replaying the primary), the map decides.
  SessionStore replay(&ops_);
  // Session 5 has to exist beforehand so that its file is merged, the case in which ids change.
  // Client 6 is new to this store and has no line in the given map.
  Session* r5 = replay.RefSession(5, true);
  replay.UnrefSession(r5);
  std::map<uint32_t, std::map<uint32_t, uint32_t>> given = {{5, {{100, 4242}}}};
  Decoder again(buf.get(), size);
  replay.DecodeByEid(again, "E1", moved, given, true);
  r5 = replay.RefSession(5, false);
  // 4242 comes from the given map alone, so a file there shows that the decoder did not choose an
  // id of its own.
  EXPECT_EQ(r5->file_store()->GetRefCount(4242), 0);
  replay.UnrefSession(r5);

  // A file anywhere in the store whose client cannot follow a moved file ends the image.
  Session* s7 = source.RefSession(7, true);
  auto* old = new SessionFile(MakeEntry("E5"), Token<DirInode>(), Token<FileInode>(), 2, 1, false);
  // The file is of E5, not of the requested E1, and still stops the encoding.
  s7->file_store()->AddFile(old);
  source.UnrefSession(s7);
  Encoder measure;
  EXPECT_EQ(source.EncodeByEid(measure, "E1"), 0xFFFFFFFFu);
  auto [none, noneSize] = source.EncodeRelated("E1", fileCount);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noneSize, 0u);
  // The earlier count of 2 is overwritten: -1 is the failure value here, matching the 0xFFFFFFFF
  // that EncodeByEid returns.
  EXPECT_EQ(fileCount, -1);
}

TEST_F(SessionImageTest, FilesSaveAndLoadUnderTheirMapLock) {
  LogCapture log;
  SessionStore store(&ops_);
  Session* s = store.RefSession(5, true);
  s->file_store()->AddFile(File("E1"));
  store.UnrefSession(s);
  Session* m = store.RefMdsSession(kMdsKey, true);
  SaveOutcome(m, 1, OrvuErr::OK);
  store.UnrefSession(m);

  const std::string clients = dir_ + "/clients";
  const std::string metas = dir_ + "/metas";
  ASSERT_TRUE(store.SaveToFile(clients, NodeType::kClient));
  ASSERT_TRUE(store.SaveToFile(metas, NodeType::kMds));
  EXPECT_TRUE(log.Contains("Saved sessions to file=" + clients + " type=3"));
  struct stat st;
  ASSERT_EQ(stat(clients.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the image and nothing more, so its size equals that of a fresh encoding of the
  // unchanged store.
  EXPECT_EQ(static_cast<size_t>(st.st_size), Image(store, NodeType::kClient).size());

  SessionStore target(&ops_);
  // Loading mds sessions takes the mds map's lock, not the client map's.
  std::unique_lock<std::shared_mutex> clientLock(target.client_sessions_lock());
  // The load needs its own thread because this one holds the client map's lock. The async policy
  // matters too: a deferred task would not start, and wait_for would never report it ready.
  auto loaded = std::async(std::launch::async, [&] { return target.LoadFromFile(metas, NodeType::kMds); });
  ASSERT_EQ(loaded.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(loaded.get());
  // The client load on this thread takes that lock itself, so it must be released first.
  clientLock.unlock();
  EXPECT_TRUE(target.LoadFromFile(clients, NodeType::kClient));
  EXPECT_EQ(target.GetSize(NodeType::kClient), 1u);
  EXPECT_EQ(target.GetSize(NodeType::kMds), 1u);

  struct Case {
    std::string path;
    NodeType type;
    std::string line;
  };
  std::ofstream(dir_ + "/empty");
  // An empty path is refused without a log line to check. For the absent file the text ends at
  // err= because the rest depends on the system. The last case pairs a good file with a type that
  // has no sessions.
  const Case refusals[] = {
      {"", NodeType::kClient, ""},
      {dir_ + "/absent", NodeType::kClient, "Failed to open fpath=" + dir_ + "/absent err="},
      {dir_ + "/empty", NodeType::kClient, "Session file=" + dir_ + "/empty exists and is empty"},
      {clients, NodeType::kOss, "Invalid node type=oss"},
  };
  for (const Case& c : refusals) {
    EXPECT_FALSE(target.LoadFromFile(c.path, c.type)) << c.path;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    }
  }
  EXPECT_FALSE(store.SaveToFile("", NodeType::kClient));
  EXPECT_FALSE(store.SaveToFile(dir_ + "/x", NodeType::kOss));
  EXPECT_TRUE(log.Contains("Invalid node. type=2"));
  // A target that cannot be replaced keeps its contents, and no temporary file stays.
  std::filesystem::create_directory(dir_ + "/busy");
  // The file inside keeps the directory from being replaced, so the save fails at its last step,
  // after the data was written elsewhere.
  std::ofstream(dir_ + "/busy/inside") << "x";
  EXPECT_FALSE(store.SaveToFile(dir_ + "/busy", NodeType::kClient));
  EXPECT_TRUE(log.Contains("Failed to store session file. filepath=" + dir_ + "/busy, sys_err="));
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

}  // namespace
