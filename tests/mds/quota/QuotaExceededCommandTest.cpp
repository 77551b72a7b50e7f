// The "quotaexceeded" debug command's answers for the words after the command word.
#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <string>

#include "mds/quota/ExceededQuotaPerOsd.h"
#include "mds/quota/QuotaExceededCommand.h"

namespace {

// Maps one target, 7, with inode sets for groups and users and both size sets left empty. Run
// feeds the words to the command as a stream, so a test compares only the returned text.
class QuotaExceededCommandTest : public ::testing::Test {
 protected:
  QuotaExceededCommandTest() {
    auto store = stores_.add(7, false);
    // Given out of order so that the answers show numeric sorting: 12, 45, 300, where sorting as
    // text would put 300 before 45.
    std::list<uint32_t> groups{300, 12, 45};
    store->UpdExceededQuota(&groups, QuotaDataType::kGroup, QuotaLimitType::kInode);
    std::list<uint32_t> users{5};
    store->UpdExceededQuota(&users, QuotaDataType::kUser, QuotaLimitType::kInode);
  }
  std::string Run(const std::string& words, bool enforcement = true) {
    std::istringstream in(words);
    return DebugInfo::QuotaExceededCommand(in, stores_, enforcement);
  }
  ExceededQuotaPerOsd stores_;
};

TEST_F(QuotaExceededCommandTest, AnswersByTheWords) {
  constexpr const char* kNoType = "Invalid or missing quota data type argument.";
  constexpr const char* kNoLimit = "Invalid or missing quota limit type argument.";
  struct Case {
    const char* words;
    std::string answer;
  };
  // The order of the checks shows in the errors. The target comes first, so empty words report the
  // store and not the type; then the type, so "7" alone reports that; then the limit. Only spaces
  // separate words: "size\n" and "uid\tinode" are each one unknown word. An id is cut to 16 bits,
  // so 65543 - 65536 = 7.
  const Case cases[] = {
      {"7 gid inode", "Group IDs with exceeded inode quota:\n12\n45\n300\n"},
      {"7 inode uid", "User IDs with exceeded inode quota:\n5\n"},
      {"7 uid inode", "User IDs with exceeded inode quota:\n5\n"},
      {"7 gid size", "Group IDs with exceeded file size quota:\n"},  // an empty set: the heading alone
      {"65543 gid inode", "Group IDs with exceeded inode quota:\n12\n45\n300\n"},  // low 16 bits: 7
      {"7 uid gid inode", "Group IDs with exceeded inode quota:\n12\n45\n300\n"},  // a later word overrides
      {"7  gid x inode", "Group IDs with exceeded inode quota:\n12\n45\n300\n"},   // other words are ignored
      {"7 size", kNoType},
      {"7", kNoType},
      {"7 uid", kNoLimit},
      {"7 Uid inode", kNoType},  // exact comparison
      {"7 uid size\n", kNoLimit},
      {"7 uid\tinode", kNoType},
      {"8 uid inode", "Could not access exceeded quota store, unknow osd id."},
      {"x uid inode", "Could not access exceeded quota store, unknow osd id."},  // no number reads as 0
      {"", "Could not access exceeded quota store, unknow osd id."},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.words), c.answer) << '"' << c.words << '"';
}

TEST_F(QuotaExceededCommandTest, EnforcementOffAnswersThatAlone) {
  const std::string off = "No quota exceeded IDs on this storage daemon because quota enforcement isdisabled.";
  EXPECT_EQ(Run("7 gid inode", false), off);
  // Target 8 has no store, yet the answer is the same: enforcement is checked before the target is
  // looked up.
  EXPECT_EQ(Run("8 gid inode", false), off);
}

}  // namespace
