// Session-file records, the open-file and by-entry lists, and the moves, re-links and rename
// marks built on them.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mds/session/SessionFileStore.h"
#include "mds/session/SessionStore.h"
#include "tests/mds/session/SessionTestSupport.h"

namespace {

using session_test::LogCapture;
using session_test::MakeEntry;
using session_test::RecordingFileOps;
using session_test::Token;

// Little-endian bytes written by hand, so that layouts are checked independently of the codec.
class Bytes {
 public:
  // Low byte first: 0x1234 becomes 34 12 00 00. Returning *this lets a layout be written as one
  // chain.
  Bytes& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& U16(uint16_t v) {
    data_.push_back(static_cast<char>(v));
    data_.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  Bytes& U8(uint8_t v) {
    data_.push_back(static_cast<char>(v));
    return *this;
  }
  // u32 length, bytes, NUL, zero padding to the alignment counted from the length word.
  Bytes& Str(const std::string& s, uint32_t align) {
    U32(static_cast<uint32_t>(s.size()));
    data_.append(s);
    data_.push_back('\0');
    // The outer remainder keeps an already aligned string unpadded. "E" with alignment 4 takes 4 +
    // 1 + 1 = 6 bytes and gets 2 zeros; "abc" takes 8 and gets none.
    if (align > 1) data_.append((align - (4 + s.size() + 1) % align) % align, '\0');
    return *this;
  }
  // The fields every record format has up to the entry, and the entry itself.
  Bytes& Entry(const EntryInfo& e) {
    U32(static_cast<uint32_t>(e.entry_type)).U32(e.flags);
    Str(e.parent_entry_id, 4).Str(e.entry_id, 4).Str(e.file_name, 4);
    return U32(e.owner_node_id).U16(0);
  }
  Bytes& Append(const std::string& more) {
    data_.append(more);
    return *this;
  }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// Runs a writer over a 64 KiB buffer and returns just the bytes it wrote. Ok() fails the test if
// the output did not fit.
template <class Fn>
std::string EncodeWith(Fn&& write) {
  std::vector<char> buf(1 << 16);
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  write(enc);
  EXPECT_TRUE(enc.Ok());
  return std::string(buf.data(), enc.position());
}

std::string EncodeList(const SessionFileStore& store) {
  return EncodeWith([&](Encoder& enc) { SessionFileStore::Encode(&store, enc); });
}

SessionFile* FullFile(const std::string& eid, uint32_t af = 2) {
  auto* file = new SessionFile(MakeEntry(eid, "PP", "n", EntryInfo::kFlagMirrored), Token<DirInode>(),
                               Token<FileInode>(), af, 3, false);
  file->sac = true;
  file->remove_pending = true;
  file->rof.renamed = true;
  file->rof.new_owner_id = 44;
  file->rof.new_sfid = 0x55;
  file->rof.new_peid = "NEWP";
  file->rof.new_aux = "aux";
  return file;
}

class SessionFileCodecTest : public ::testing::Test {
 protected:
  // Files left in the stores are freed here, while ops_ is still alive: it is declared before both
  // stores, which are built with its address.
  ~SessionFileCodecTest() override {
    store_.RemoveAllFiles();
    fresh_.RemoveAllFiles();
  }

  // Both inode references are set, so later checks can tell a dropped reference from one that was
  // not there to begin with.
  SessionFile* NewFile(const std::string& eid, uint32_t af = 2, uint32_t flags = 0) {
    return new SessionFile(MakeEntry(eid, "P1", "name-" + eid, flags), Token<DirInode>(), Token<FileInode>(), af, 1,
                           true);
  }

  RecordingFileOps ops_;
  SessionFileStore store_{&ops_};
  SessionFileStore fresh_{&ops_};
};

TEST_F(SessionFileCodecTest, NewestRecordLayout) {
  SessionFile file(MakeEntry("E", "PP", "n", EntryInfo::kFlagMirrored), Token<DirInode>(), Token<FileInode>(), 2, 1,
                   true);
  file.sac = true;
  file.id = 0x1f;
  file.remove_pending = true;

  std::string encoded = EncodeWith([&](Encoder& enc) { SessionFile::EncodeFmt(kSessionFileFmtNewest, &file, enc); });
  Bytes expected;
  // In order: access flags 2, share access 1, its withdrawal mark, id, entry, then remove_pending.
  // The next line is the rename part: renamed 0, support 1, and the rest zero or empty.
  expected.U32(2).U32(1).U8(1).U32(0x1f).Entry(file.ei).U8(1);
  expected.U8(0).U8(1).U32(0).Str("", 1).U32(0).Str("", 1);
  // The entry takes 8 + 3 * 8 + 6 = 38 bytes, the five fields around it 4 + 4 + 1 + 4 + 1 = 14,
  // and the rename part, with its unpadded 5-byte empty strings, 20.
  EXPECT_EQ(encoded.size(), 72u);
  EXPECT_EQ(encoded, expected.str());
}

TEST_F(SessionFileCodecTest, EachFormatReadsItsFieldsAndLeavesTheRestAtDecoderDefaults) {
  struct Case {
    uint32_t version;
    uint32_t format;
  };
  // The format is a set of bits: 1 for share access, 2 for its withdrawal mark, 4 for the rename
  // part. Versions 1 to 3 add one bit each (1, 3, 7); version 0 and the unknown versions 4 and 9
  // have format 0, the bare record.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, 0}, {9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_EQ(SessionFileFormatOfVersion(c.version), c.format);
    std::unique_ptr<SessionFile> written(FullFile("E7", 6));
    written->id = 12;
    std::string encoded = EncodeWith([&](Encoder& enc) { SessionFile::EncodeFmt(c.format, written.get(), enc); });

    SessionFile read;
    Decoder dec(encoded.data(), encoded.size());
    SessionFile::EncodeFmt(c.format, &read, dec);
    ASSERT_TRUE(dec.Good());
    // Nothing may remain: a reader that skipped a field of its format would leave bytes that the
    // next record in a list would start with.
    EXPECT_EQ(dec.Remaining(), 0u);
    EXPECT_EQ(read.af, 6u);
    EXPECT_EQ(read.id, 12u);
    EXPECT_EQ(read.ei, written->ei);
    EXPECT_TRUE(read.remove_pending);
    // The written value was 3, so a 1 comes from the decoder's default.
    EXPECT_EQ(read.sa, (c.format & 1) ? 3u : 1u);
    EXPECT_EQ(read.sac, (c.format & 2) != 0);
    if (c.format & 4) {
      EXPECT_EQ(read.rof, written->rof);
    } else {
      RenameOpenedInfo defaults;
      // The file was written with support off, so reading it as on shows that a record without the
      // rename part is taken as able to follow a rename.
      defaults.support = true;
      EXPECT_EQ(read.rof, defaults);
    }
    EXPECT_EQ(read.fptr, nullptr);
    EXPECT_EQ(read.dptr, nullptr);
  }
}

TEST_F(SessionFileCodecTest, TextFormNamesTheEntry) {
  SessionFile file(MakeEntry("E42"), nullptr, nullptr, 2, 1, true);
  file.id = 0xab;
  // rfind limited to position 0 gives 0 when the text starts this way; the end of the text is left
  // open. The id 0xab is printed in hex.
  EXPECT_EQ(file.ToStr().rfind("(id=ab eid=E42 af=2 sa=1 sac=false rof=(renamed=false support=true", 0), 0u);
}

TEST_F(SessionFileCodecTest, EmptyStoreListIsSixteenBytes) {
  store_.set_last_sfid(0x1234);
  // Marker, version 3, id counter, then a count of 0, four bytes each.
  EXPECT_EQ(EncodeList(store_), Bytes().U32(0xFFFFFFFFu).U32(3).U32(0x1234).U32(0).str());
}

TEST_F(SessionFileCodecTest, OpenFileListRoundTrip) {
  LogCapture log;
  // Ids out of order, and two files on one entry: the store files by id, not by entry.
  ASSERT_TRUE(store_.AddFile(NewFile("E1", 1), 9));
  ASSERT_TRUE(store_.AddFile(FullFile("E2"), 3));
  ASSERT_TRUE(store_.AddFile(NewFile("E1", 2, EntryInfo::kFlagInlined), 0));
  store_.set_last_sfid(77);

  std::string encoded = EncodeList(store_);
  Decoder dec(encoded.data(), encoded.size());
  // Encode serves both directions: with an Encoder it writes the store, with a Decoder it fills
  // it.
  SessionFileStore::Encode(&fresh_, dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(dec.Remaining(), 0u);
  EXPECT_TRUE(fresh_ == store_);
  // The counter travels on its own; the highest id here is 9.
  EXPECT_EQ(fresh_.last_sfid(), 77u);

  // RefFile takes a reference that ReleaseFile has to give back.
  SessionFile* renamed = fresh_.RefFile(3);
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->rof.new_peid, "NEWP");
  EXPECT_EQ(renamed->rof.new_aux, "aux");
  EXPECT_TRUE(renamed->sac);
  EXPECT_EQ(renamed->fptr, nullptr);  // inode references never travel
  fresh_.ReleaseFile(renamed, nullptr);

  std::string text = log.Read();
  EXPECT_NE(text.find("Encoded id=9 ei=(owner=7 peid=P1 eid=E1"), std::string::npos);
  EXPECT_NE(text.find("Encoded session files nr=3 ser.size=" + std::to_string(encoded.size()) + " last_sfid=77"),
            std::string::npos);
}

TEST_F(SessionFileCodecTest, EqualityComparesTheListedFields) {
  // ASSERT_TRUE returns from the lambda, so the lambda has to return void. A failure there ends
  // the fill and not the test.
  auto fill = [this](SessionFileStore& s, const std::string& eid, uint32_t af, bool pending) {
    SessionFile* f = NewFile(eid, af);
    f->remove_pending = pending;
    ASSERT_TRUE(s.AddFile(f, 5));
    s.set_last_sfid(5);
  };
  struct Case {
    const char* name;
    std::string eid;
    uint32_t af;
    bool pending;
    uint32_t lastSfid;
    bool equal;
  };
  // Past the first, each case differs from store_ in one value, so a field left out of the
  // comparison fails its own case.
  const Case cases[] = {
      {"same", "E1", 2, false, 5, true},         {"entry", "E2", 2, false, 5, false},
      {"access", "E1", 1, false, 5, false},      {"pending", "E1", 2, true, 5, false},
      {"counter", "E1", 2, false, 6, false},
  };
  fill(store_, "E1", 2, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFileStore other(&ops_);
    fill(other, c.eid, c.af, c.pending);
    other.set_last_sfid(c.lastSfid);
    EXPECT_EQ(store_ == other, c.equal);
    other.RemoveAllFiles();
  }
  SessionFileStore bigger(&ops_);
  fill(bigger, "E1", 2, false);
  ASSERT_TRUE(bigger.AddFile(NewFile("E1"), 6));
  // The counter is set to equal that of store_, so the extra file alone makes the difference.
  bigger.set_last_sfid(5);
  EXPECT_FALSE(store_ == bigger);
  bigger.RemoveAllFiles();
}

TEST_F(SessionFileCodecTest, OldListsAreReadInTheirOwnFormat) {
  const EntryInfo entry = MakeEntry("E5");
  // Without marker: the first word is the counter, records have the fields of every format.
  Bytes old;
  // Counter 41, one file, key 6. The record then has access flags 4, id 6, the entry and
  // remove_pending 0.
  old.U32(41).U32(1).U32(6);
  old.U32(4).U32(6).Entry(entry).U8(0);
  // Version 2: share access and its withdrawal mark, no rename information.
  Bytes v2;
  v2.U32(0xFFFFFFFFu).U32(2).U32(42).U32(1).U32(6);
  // Here share access 9 and its mark stand between the access flags and the id.
  v2.U32(4).U32(9).U8(1).U32(6).Entry(entry).U8(1);
  // Version 9 is unknown: read like the old records.
  Bytes v9;
  v9.U32(0xFFFFFFFFu).U32(9).U32(43).U32(1).U32(6);
  v9.U32(4).U32(6).Entry(entry).U8(0);

  struct Case {
    const char* name;
    std::string bytes;
    uint32_t lastSfid;
    uint32_t sa;
    bool sac;
    bool pending;
  };
  // Share access 1 and no mark are the defaults for the two lists whose records lack these fields.
  const Case cases[] = {{"unmarked", old.str(), 41, 1, false, false},
                        {"version 2", v2.str(), 42, 9, true, true},
                        {"version 9", v9.str(), 43, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionFileStore read(&ops_);
    Decoder dec(c.bytes.data(), c.bytes.size());
    SessionFileStore::Encode(&read, dec);
    ASSERT_TRUE(dec.Good());
    EXPECT_EQ(dec.Remaining(), 0u);
    EXPECT_EQ(read.last_sfid(), c.lastSfid);
    SessionFile* file = read.RefFile(6);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->af, 4u);
    EXPECT_EQ(file->ei, entry);
    EXPECT_EQ(file->sa, c.sa);
    EXPECT_EQ(file->sac, c.sac);
    EXPECT_EQ(file->remove_pending, c.pending);
    EXPECT_TRUE(file->rof.support);
    EXPECT_FALSE(file->rof.renamed);
    read.ReleaseFile(file, nullptr);
    read.RemoveAllFiles();
  }
}

TEST_F(SessionFileCodecTest, BadListsStopAtTheFirstBadEntryAndKeepWhatWasRead) {
  const EntryInfo entry = MakeEntry("E5");
  auto record = [&](uint32_t id) {
    SessionFile f(entry, nullptr, nullptr, 2, 1, true);
    f.id = id;
    return EncodeWith([&](Encoder& enc) { SessionFile::EncodeFmt(kSessionFileFmtNewest, &f, enc); });
  };
  auto head = [](uint32_t count) { return Bytes().U32(0xFFFFFFFFu).U32(3).U32(50).U32(count); };

  // Each file in a list is its key followed by its record.
  std::string good = head(2).U32(1).Append(record(1)).U32(2).Append(record(2)).str();
  // Cuts into the closing empty string of the second record, so key 2 is read and its record
  // fails; file 1 stays. The i=1 in the log counts from 0.
  std::string cutInRecord = good.substr(0, good.size() - 3);
  std::string cutBeforeKey = head(2).U32(1).Append(record(1)).str();
  // The count claims 4294967295 files and one is there, so reading has to stop where the input
  // does, at the second key.
  std::string forgedCount = head(0xFFFFFFFFu).U32(1).Append(record(1)).str();
  // The key decides: a record carrying another id is filed under its key, and a second file
  // under a key already present is dropped.
  std::string duplicate = head(2).U32(1).Append(record(1)).U32(1).Append(record(8)).str();
  std::string mismatched = head(1).U32(3).Append(record(8)).str();
  // Ends after the counter 50. The decoder goes bad before there is a file to name, hence no log
  // line is expected.
  std::string noCount = Bytes().U32(0xFFFFFFFFu).U32(3).U32(50).str();

  struct Case {
    const char* name;
    std::string bytes;
    bool good;
    std::vector<uint32_t> ids;
    const char* logLine;
  };
  // A repeated key or a differing id is not a decoding failure: the bytes were read in full and
  // the decoder stays good.
  const Case cases[] = {
      {"cut in record", cutInRecord, false, {1}, "Failed to decode sf i=1 count=2 fmt=7"},
      {"cut before key", cutBeforeKey, false, {1}, "Failed to decode key i=1 count=2 fmt=7"},
      {"forged count", forgedCount, false, {1}, "Failed to decode key i=1 count=4294967295 fmt=7"},
      {"duplicate key", duplicate, true, {1}, nullptr},
      {"key differs from id", mismatched, true, {3}, nullptr},
      {"no count", noCount, false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SessionFileStore read(&ops_);
    Decoder dec(c.bytes.data(), c.bytes.size());
    SessionFileStore::Encode(&read, dec);
    EXPECT_EQ(dec.Good(), c.good);
    std::vector<EntryInfo> entries;
    std::vector<uint32_t> af;
    std::vector<uint32_t> sa;
    read.GetCurrentOpenFiles(entries, af, sa);
    EXPECT_EQ(entries.size(), c.ids.size());
    for (uint32_t id : c.ids) {
      SessionFile* file = read.RefFile(id);
      ASSERT_NE(file, nullptr) << id;
      // For the record with id 8 under key 3, this shows the id being overwritten by the key.
      EXPECT_EQ(file->id, id);
      read.ReleaseFile(file, nullptr);
    }
    if (c.logLine) {
      EXPECT_NE(log.Read().find(c.logLine), std::string::npos);
    }
    read.RemoveAllFiles();
  }
}

// Every prefix and many seeded corruptions of valid lists: the readers never read outside the
// input, never crash and keep their index consistent (the sanitizer build checks the memory).
TEST_F(SessionFileCodecTest, CorruptedListsNeverBreakTheReaders) {
  ASSERT_TRUE(store_.AddFile(NewFile("E1", 1), 9));
  // Renamed, so it is in the whole list but left out of the by-entry one.
  ASSERT_TRUE(store_.AddFile(FullFile("E1"), 3));
  ASSERT_TRUE(store_.AddFile(NewFile("E2", 2), 4));
  const std::string list = EncodeList(store_);
  const std::string byEid = EncodeWith([&](Encoder& enc) { store_.EncodeByEid(enc, "E1"); });

  // Feeds one input to a new store. The decode may fail, so the state of dec is not checked; what
  // got in has to encode and read back as an equal store.
  auto check = [&](const std::string& bytes, bool byEntry) {
    SessionFileStore read(&ops_);
    Decoder dec(bytes.data(), bytes.size());
    if (byEntry) {
      read.DecodeByEid(dec, "E1");
    } else {
      SessionFileStore::Encode(&read, dec);
    }
    // Whatever was accepted survives a round trip unchanged.
    std::string again = EncodeList(read);
    SessionFileStore reread(&ops_);
    Decoder redec(again.data(), again.size());
    SessionFileStore::Encode(&reread, redec);
    EXPECT_TRUE(redec.Good());
    EXPECT_TRUE(reread == read);
    reread.RemoveAllFiles();
    read.RemoveAllFiles();
  };

  // len stops below the full size, so each input here is a cut one, starting with the empty
  // string.
  for (size_t len = 0; len < list.size(); ++len) check(list.substr(0, len), false);
  for (size_t len = 0; len < byEid.size(); ++len) check(byEid.substr(0, len), true);

  // A fixed seed makes a failing round repeatable. Even rounds change the whole list, odd ones the
  // by-entry list, with up to 4 bytes overwritten; a position or value may repeat.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 2000; ++round) {
    bool byEntry = round % 2 == 1;
    std::string bytes = byEntry ? byEid : list;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    check(bytes, byEntry);
  }
}

TEST_F(SessionFileCodecTest, ByEntryListCarriesTheEntrysOpenFilesOnly) {
  LogCapture log(kLogCtx);
  ASSERT_TRUE(store_.AddFile(NewFile("E1", 1), 2));
  ASSERT_TRUE(store_.AddFile(NewFile("E2", 1), 3));
  ASSERT_TRUE(store_.AddFile(FullFile("E1"), 4));  // renamed away: skipped
  ASSERT_TRUE(store_.AddFile(NewFile("E1", 2), 7));

  uint32_t written = 0;
  std::string encoded = EncodeWith([&](Encoder& enc) { written = store_.EncodeByEid(enc, "E1"); });
  EXPECT_EQ(written, 2u);
  // Marker, version and count; unlike the whole list, no id counter.
  EXPECT_EQ(encoded.substr(0, 12), Bytes().U32(0xFFFFFFFFu).U32(3).U32(2).str());

  // An encoder without a buffer only counts, so a caller can learn the size before it writes.
  Encoder measure;
  EXPECT_EQ(store_.EncodeByEid(measure, "E1"), 2u);
  EXPECT_EQ(measure.position(), encoded.size());

  // The receiving side keeps the ids and marks every file as able to follow a rename.
  SessionFile* sent = store_.RefFile(7);
  // Encoded again with support off, so that support found on after decoding must have been set by
  // the reader.
  sent->rof.support = false;
  store_.ReleaseFile(sent, nullptr);
  encoded = EncodeWith([&](Encoder& enc) { store_.EncodeByEid(enc, "E1"); });
  Decoder dec(encoded.data(), encoded.size());
  fresh_.DecodeByEid(dec, "E1");
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(fresh_.GetSize(), 2u);
  SessionFile* moved = fresh_.RefFile(7);
  ASSERT_NE(moved, nullptr);
  EXPECT_TRUE(moved->rof.support);
  EXPECT_FALSE(moved->rof.renamed);
  EXPECT_EQ(moved->af, 2u);
  fresh_.ReleaseFile(moved, nullptr);
  EXPECT_EQ(fresh_.RefFile(4), nullptr);

  std::string text = log.Read();
  EXPECT_NE(text.find("sf decode by eid=E1 old_key=7"), std::string::npos);
  EXPECT_NE(text.find("Finish session decode size=2, eid=E1"), std::string::npos);
  EXPECT_NE(text.find("Handled id=7 ei=(owner=7 peid=P1 eid=E1"), std::string::npos);
  EXPECT_NE(text.find("Skipped encode sf eid=E1 sfid=4"), std::string::npos);
  EXPECT_NE(text.find("Encoded sf eid=E1 sfid=7"), std::string::npos);
}

TEST_F(SessionFileCodecTest, ByEntryListOfOnlyRenamedFilesIsTwelveBytes) {
  ASSERT_TRUE(store_.AddFile(FullFile("E1"), 4));
  // Starts at 1 so that the 0 must come from the call.
  uint32_t written = 1;
  std::string encoded = EncodeWith([&](Encoder& enc) { written = store_.EncodeByEid(enc, "E1"); });
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(encoded, Bytes().U32(0xFFFFFFFFu).U32(3).U32(0).str());

  Decoder dec(encoded.data(), encoded.size());
  fresh_.DecodeByEid(dec, "E1");
  EXPECT_TRUE(dec.Good());
  EXPECT_EQ(fresh_.GetSize(), 0u);
}

TEST_F(SessionFileCodecTest, ByEntryReaderKeepsFilesBeforeABadRecordAndDropsDuplicates) {
  ASSERT_TRUE(store_.AddFile(NewFile("E1"), 2));
  ASSERT_TRUE(store_.AddFile(NewFile("E1"), 5));
  std::string encoded = EncodeWith([&](Encoder& enc) { store_.EncodeByEid(enc, "E1"); });

  // A first word other than the marker is not checked; the records here repeat id 2.
  std::string records = encoded.substr(12);
  // Both records have the same length, since the entry is the same and the id has a fixed width,
  // so the first half is the record of id 2.
  std::string firstRecord = records.substr(0, records.size() / 2);
  // The list holds ids 2, 5 and 2 again; the repeated one is dropped and the decoder stays good.
  std::string dup = Bytes().U32(0).U32(3).U32(3).Append(records).Append(firstRecord).str();
  Decoder dupDec(dup.data(), dup.size());
  fresh_.DecodeByEid(dupDec, "E1");
  EXPECT_TRUE(dupDec.Good());
  EXPECT_EQ(fresh_.GetSize(), 2u);
  fresh_.RemoveAllFiles();

  // One byte short, so the record of id 5 fails and id 2, read before it, stays. GetRefCount gives
  // -1 for an id that is not there.
  std::string cut = encoded.substr(0, encoded.size() - 1);
  Decoder cutDec(cut.data(), cut.size());
  fresh_.DecodeByEid(cutDec, "E1");
  EXPECT_FALSE(cutDec.Good());
  EXPECT_EQ(fresh_.GetSize(), 1u);
  EXPECT_NE(fresh_.GetRefCount(2), -1);
}

TEST_F(SessionFileCodecTest, RelinkOfOneFileAllowsTheSecondLookupOnlyForInodesOfTheirOwn) {
  LogCapture log;
  SessionFile own(MakeEntry("E1", "P1", "a"), nullptr, nullptr, 2, 4, true);
  SessionFile inlined(MakeEntry("E2", "P1", "b", EntryInfo::kFlagInlined), nullptr, nullptr, 1, 1, true);
  ASSERT_TRUE(own.RelinkFileHandle(ops_));
  ASSERT_TRUE(inlined.RelinkFileHandle(ops_));
  auto opens = ops_.Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_TRUE(opens[0].allowSecondLookup);
  EXPECT_EQ(opens[0].accessFlags, 2u);
  EXPECT_EQ(opens[0].shareAccess, 4u);
  EXPECT_EQ(opens[0].entry, own.ei);
  EXPECT_FALSE(opens[1].allowSecondLookup);
  EXPECT_NE(own.fptr, nullptr);
  EXPECT_NE(own.dptr, nullptr);
  EXPECT_NE(log.Read().find("Relinked file peid=P1 eid=E1 fname=a"), std::string::npos);

  // A failed re-open leaves the references as they were.
  ops_.openResults["E1"] = OrvuErr::ShareViolation;
  // Holding a copy keeps the old inode alive, so an equal pointer really means the same object.
  std::shared_ptr<FileInode> before = own.fptr;
  EXPECT_FALSE(own.RelinkFileHandle(ops_));
  EXPECT_EQ(own.fptr, before);
  EXPECT_NE(log.Read().find("Failed to relink file peid=P1 eid=E1 fname=a err=ShareViolation"), std::string::npos);
}

TEST_F(SessionFileCodecTest, RelinkFileHandlesDropsFilesItCannotReopen) {
  struct Case {
    const char* name;
    OrvuErr failure;
    bool result;
  };
  // The file is dropped either way; the results differ, since a file that no longer exists does
  // not count as a failure.
  const Case cases[] = {{"file gone", OrvuErr::DontExist, true}, {"other error", OrvuErr::IoError, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RecordingFileOps ops;
    ops.openResults["E-bad"] = c.failure;
    SessionFileStore store(&ops);
    ASSERT_TRUE(store.AddFile(new SessionFile(MakeEntry("E-ok", "P1", "ok", EntryInfo::kFlagInlined), nullptr,
                                              nullptr, 1, 1, true),
                              1));
    ASSERT_TRUE(store.AddFile(new SessionFile(MakeEntry("E-bad"), nullptr, nullptr, 1, 1, true), 2));
    // Lacks both references but is renamed, so it is not opened again.
    SessionFile* renamed = FullFile("E-renamed");
    renamed->fptr.reset();
    renamed->dptr.reset();
    ASSERT_TRUE(store.AddFile(renamed, 3));
    ASSERT_TRUE(store.AddFile(new SessionFile(MakeEntry("E-linked"), Token<DirInode>(), Token<FileInode>(), 1, 1,
                                              true),
                              4));
    // Only one of the two references: opened again.
    ASSERT_TRUE(store.AddFile(new SessionFile(MakeEntry("E-half"), nullptr, Token<FileInode>(), 1, 1, true), 5));

    EXPECT_EQ(store.RelinkFileHandles(), c.result);
    auto opens = ops.Opens();
    // Ids 1, 2 and 5, in id order: 3 is renamed and 4 has both references.
    ASSERT_EQ(opens.size(), 3u);
    EXPECT_EQ(opens[0].entry.entry_id, "E-ok");
    EXPECT_TRUE(opens[0].allowSecondLookup);  // also for an inlined inode
    EXPECT_EQ(opens[1].entry.entry_id, "E-bad");
    EXPECT_EQ(opens[2].entry.entry_id, "E-half");
    // Five were added and the one that failed was removed.
    EXPECT_EQ(store.GetSize(), 4u);
    EXPECT_EQ(store.RefFile(2), nullptr);
    SessionFile* ok = store.RefFile(1);
    ASSERT_NE(ok, nullptr);
    EXPECT_NE(ok->fptr, nullptr);
    EXPECT_NE(ok->dptr, nullptr);
    store.ReleaseFile(ok, nullptr);
    std::string text = log.Read();
    EXPECT_NE(text.find("Open file got err=OK sf=1 peid=P1 eid=E-ok f=ok"), std::string::npos);
    EXPECT_NE(text.find(std::string("Open file got err=") + OrvuErrToStr(c.failure) + " sf=2"), std::string::npos);
    store.RemoveAllFiles();
  }
}

TEST_F(SessionFileCodecTest, FreshStoreIsPointedAtTheMovedEntryAndRelinked) {
  LogCapture log;
  SessionFile* renamed = FullFile("old");
  renamed->fptr.reset();
  renamed->dptr.reset();
  ASSERT_TRUE(fresh_.AddFile(renamed, 4));
  ASSERT_TRUE(fresh_.AddFile(new SessionFile(MakeEntry("old"), nullptr, nullptr, 1, 1, true), 2));
  ASSERT_TRUE(fresh_.AddFile(new SessionFile(MakeEntry("old-bad"), nullptr, nullptr, 1, 1, true), 9));

  const EntryInfo moved(3, "NEWPARENT", "EMOVED", "moved", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);
  ops_.openResults["EMOVED"] = OrvuErr::OK;
  std::list<uint32_t> ids;
  fresh_.GetRofInfosAndRelink(moved, ids);
  // The renamed file 4 gets the new entry too, but it is not re-opened and its id is not reported.
  EXPECT_EQ(ids, (std::list<uint32_t>{2, 9}));
  EXPECT_EQ(ops_.Opens().size(), 2u);
  for (uint32_t id : {2u, 4u, 9u}) {
    SessionFile* file = fresh_.RefFile(id);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->ei, moved);
    // The reference is null for id 4 and set for the other two.
    EXPECT_EQ(file->fptr == nullptr, id == 4);
    fresh_.ReleaseFile(file, nullptr);
  }
  EXPECT_NE(log.Read().find("Relink sf invalid by eid=EMOVED key=9 sfid=9 relink_ok=true"), std::string::npos);

  // A failed re-link still reports the id.
  ops_.openResults["EMOVED"] = OrvuErr::ShareViolation;
  ids.clear();
  // Files that already have references are opened again by the second call too.
  fresh_.GetRofInfosAndRelink(moved, ids);
  EXPECT_EQ(ids, (std::list<uint32_t>{2, 9}));
  EXPECT_NE(log.Read().find("relink_ok=false"), std::string::npos);
}

TEST_F(SessionFileCodecTest, MergeUnderGeneratedIdsRecordsThemAndRelinks) {
  LogCapture log;
  ASSERT_TRUE(store_.AddFile(NewFile("E-local"), 11));
  store_.set_last_sfid(10);
  {
    SessionFileStore other(&ops_);
    ASSERT_TRUE(other.AddFile(new SessionFile(MakeEntry("old"), nullptr, nullptr, 1, 1, false), 3));
    SessionFile* renamed = FullFile("old");
    renamed->remove_pending = false;
    ASSERT_TRUE(other.AddFile(renamed, 5));
    const EntryInfo moved = MakeEntry("EMOVED", "NEWPARENT", "moved");
    std::map<uint32_t, uint32_t> newIds;
    store_.MergeSessionFilesAndSetNewKey(&other, moved, newIds, false);
    // The counter stands at 10, so the next id would be 11, which the local file has; the merge
    // moves on to 12 and 13.
    EXPECT_EQ(newIds, (std::map<uint32_t, uint32_t>{{3, 12}, {5, 13}}));
    EXPECT_EQ(store_.last_sfid(), 13u);
    for (uint32_t id : {12u, 13u}) {
      SessionFile* file = store_.RefFile(id);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->id, id);
      EXPECT_EQ(file->ei, moved);
      EXPECT_TRUE(file->rof.support);
      // Even the file that came in renamed is a normal open file after the merge.
      EXPECT_FALSE(file->rof.renamed);
      EXPECT_NE(file->fptr, nullptr);
      store_.ReleaseFile(file, nullptr);
    }
  }  // other's index goes without freeing the moved files
  EXPECT_EQ(store_.GetSize(), 3u);
  EXPECT_EQ(ops_.Opens().size(), 2u);
  // The log prints these ids in hex, so 12 shows as c.
  EXPECT_NE(log.Read().find("Connect old_sfid=3 with new_sfid=c new_ei=(owner=7 peid=NEWPARENT eid=EMOVED"),
            std::string::npos);
}

TEST_F(SessionFileCodecTest, MergeUnderGivenIds) {
  LogCapture log;
  ASSERT_TRUE(store_.AddFile(NewFile("E-local"), 0x20));
  store_.set_last_sfid(0x20);
  ops_.openResults["EMOVED"] = OrvuErr::DontExist;
  {
    SessionFileStore other(&ops_);
    ASSERT_TRUE(other.AddFile(new SessionFile(MakeEntry("old"), nullptr, nullptr, 1, 1, true), 1));
    ASSERT_TRUE(other.AddFile(new SessionFile(MakeEntry("old"), nullptr, nullptr, 1, 1, true), 2));
    ASSERT_TRUE(other.AddFile(new SessionFile(MakeEntry("old"), nullptr, nullptr, 1, 1, true), 3));
    std::map<uint32_t, uint32_t> newIds{{1, 0x30}, {3, 0x20}};  // 2 missing, 3 clashes
    store_.MergeSessionFilesAndSetNewKey(&other, MakeEntry("EMOVED"), newIds, true);
    // An id without an entry in the map becomes 0, and the map gains that entry. File 3 asks for
    // 0x20, which the local file holds, and is not merged.
    EXPECT_EQ(newIds, (std::map<uint32_t, uint32_t>{{1, 0x30}, {2, 0}, {3, 0x20}}));
  }
  // Given ids do not move the counter, not even 0x30, which is above it. The three files left are
  // the local one, 0x30 and 0.
  EXPECT_EQ(store_.last_sfid(), 0x20u);
  EXPECT_EQ(store_.GetSize(), 3u);
  SessionFile* zero = store_.RefFile(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->fptr, nullptr);  // its re-link failed: kept without inode references
  store_.ReleaseFile(zero, nullptr);
  SessionFile* local = store_.RefFile(0x20);
  EXPECT_EQ(local->ei.entry_id, "E-local");
  store_.ReleaseFile(local, nullptr);
  std::string text = log.Read();
  EXPECT_NE(text.find("Failed to merge sfid=20"), std::string::npos);
  // With given ids no connection is logged, unlike the merge under generated ones.
  EXPECT_EQ(text.find("Connect old_sfid"), std::string::npos);
}

TEST_F(SessionFileCodecTest, InvalidateMarksOnlyMatchingFiles) {
  LogCapture log;
  ASSERT_TRUE(store_.AddFile(NewFile("E1"), 1));
  SessionFile* noSupport = NewFile("E1");
  noSupport->rof.support = false;
  ASSERT_TRUE(store_.AddFile(noSupport, 2));
  ASSERT_TRUE(store_.AddFile(NewFile("E-other"), 3));
  ASSERT_TRUE(store_.AddFile(FullFile("E1"), 4));

  // Id 8 has no file in the store and has to be passed over.
  store_.InvalidateRofSessionFile("E1", 21, "NEWP", {{1, 0x101}, {2, 0x102}, {3, 0x103}, {4, 0x104}, {8, 0x108}},
                                  "AUX");

  struct Expect {
    uint32_t id;
    bool renamed;
    uint32_t newSfid;
  };
  // File 2 is marked although its rof.support is off; that leaves just a log line. File 3 belongs
  // to another entry, and file 4 keeps its earlier target 0x55.
  const Expect expected[] = {{1, true, 0x101}, {2, true, 0x102}, {3, false, 0}, {4, true, 0x55}};
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.id);
    SessionFile* file = store_.RefFile(e.id);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->rof.renamed, e.renamed);
    EXPECT_EQ(file->rof.new_sfid, e.newSfid);
    if (e.id <= 2) {
      EXPECT_EQ(file->rof.new_owner_id, 21u);
      EXPECT_EQ(file->rof.new_peid, "NEWP");
      EXPECT_EQ(file->rof.new_aux, "AUX");
      EXPECT_EQ(file->fptr, nullptr);
      EXPECT_EQ(file->dptr, nullptr);
    } else {
      EXPECT_NE(file->fptr, nullptr);  // unchanged
    }
    store_.ReleaseFile(file, nullptr);
  }
  std::string text = log.Read();
  EXPECT_NE(text.find("Unexpected condition Rof not supported"), std::string::npos);
  EXPECT_NE(text.find("Unexpected sf id=3 sfeid=E-other renamed=false eid=E1 key=3"), std::string::npos);
  EXPECT_NE(text.find("Unexpected sf id=4 sfeid=E1 renamed=true eid=E1 key=4"), std::string::npos);
  // Here the new id is in decimal: 257 is 0x101.
  EXPECT_NE(text.find("Set sf id=1 sfeid=E1 rof=(renamed=true support=true new_owner_id=21 new_peid=NEWP "
                      "new_sfid=257)"),
            std::string::npos);

  // Renamed files no longer travel with the entry.
  uint32_t written = 1;
  EncodeWith([&](Encoder& enc) { written = store_.EncodeByEid(enc, "E1"); });
  EXPECT_EQ(written, 0u);
}

TEST_F(SessionFileCodecTest, CurrentOpenFilesInIdOrder) {
  ASSERT_TRUE(store_.AddFile(new SessionFile(MakeEntry("E9"), nullptr, nullptr, 1, 4, true), 9));
  ASSERT_TRUE(store_.AddFile(new SessionFile(MakeEntry("E2"), nullptr, nullptr, 2, 1, true), 2));
  std::vector<EntryInfo> entries;
  std::vector<uint32_t> af;
  std::vector<uint32_t> sa;
  // The three lists run in parallel: index 0 is id 2 with access 2 and share access 1, though id 9
  // was added first.
  store_.GetCurrentOpenFiles(entries, af, sa);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entry_id, "E2");
  EXPECT_EQ(entries[1].entry_id, "E9");
  EXPECT_EQ(af, (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(sa, (std::vector<uint32_t>{1, 4}));
}

TEST(SessionStoreRofTest, InvalidationReachesTheListedClientsThatHaveSessions) {
  RecordingFileOps ops;
  SessionStore store(&ops);
  // Both clients hold a file with id 5, as ids belong to a client's session; the mark for client 2
  // must not reach client 1.
  for (uint32_t client : {1u, 2u}) {
    Session* session = store.RefSession(client, true);
    ASSERT_TRUE(session->file_store()->AddFile(
        new SessionFile(MakeEntry("E1"), Token<DirInode>(), Token<FileInode>(), 1, 1, true), 5));
    store.UnrefSession(session);
  }
  // The map goes from client to old id to new id.
  store.InvalidateRofSessionFile("E1", 3, "NEWP", {{2, {{5, 0x50}}}, {7, {{5, 0x70}}}}, "");
  EXPECT_EQ(store.GetAllSessionIDs(), (std::vector<uint32_t>{1, 2}));  // no session created for 7

  for (uint32_t client : {1u, 2u}) {
    Session* session = store.RefSession(client, false);
    SessionFile* file = session->file_store()->RefFile(5);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->rof.renamed, client == 2);
    EXPECT_EQ(file->rof.new_sfid, client == 2 ? 0x50u : 0u);
    session->file_store()->ReleaseFile(file, nullptr);
    store.UnrefSession(session);
  }
  // Clearing the store closes the file that is still open here and not the renamed one.
  store.ClearClientSessions();
  EXPECT_EQ(ops.Calls().size(), 1u);
}

}  // namespace
