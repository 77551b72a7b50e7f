// The walk that keeps a directory from moving below itself, over a tree given as a table, and
// the delays and ending of the parent-update retries.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mds/net/handlers/rename/RenameDirTk.h"

namespace {

using rename_dir::DirAt;

// id -> parent; an id missing from the table fails its step with DontExist.
class TableLookup : public rename_dir::ParentLookup {
 public:
  explicit TableLookup(std::map<std::string, std::string> parents) : parents_(std::move(parents)) {}
  OrvuErr Parent(const DirAt& dir, DirAt* parent) override {
    asked.push_back(dir.id);
    auto it = parents_.find(dir.id);
    if (it == parents_.end()) return OrvuErr::DontExist;
    parent->id = it->second;
    parent->owner = dir.owner;
    return OrvuErr::OK;
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> parents_;
};

TEST(RenameDirTkTest, WalkFindsTheMovedDirectoryOrTheRoot) {
  // tesk <- A <- X <- Y, tesk <- B
  TableLookup tree({{"A", "tesk"}, {"X", "A"}, {"Y", "X"}, {"B", "tesk"}, {"C1", "C2"}, {"C2", "C1"}});
  struct Case {
    std::string to, moved;
    OrvuErr want;
  };
  for (const Case& c : std::vector<Case>{{"Y", "A", OrvuErr::InvalidArgument},
                                         {"A", "A", OrvuErr::InvalidArgument},
                                         {"Y", "B", OrvuErr::OK},
                                         {"tesk", "A", OrvuErr::OK},
                                         {"Q", "A", OrvuErr::DontExist},
                                         {"C1", "A", OrvuErr::InternalError}}) {
    SCOPED_TRACE(c.to + " " + c.moved);
    EXPECT_EQ(rename_dir::CheckNotBelow(tree, DirAt{c.to, 2, false}, c.moved, 64), c.want);
  }
}

TEST(RenameDirTkTest, ParentUpdateRetriesUntilDoneOrGone) {
  for (const OrvuErr last : {OrvuErr::OK, OrvuErr::DontExist}) {
    std::vector<uint64_t> delays;
    std::vector<std::function<void()>> tasks;
    rename_dir::Scheduler scheduler = [&](uint64_t ms, std::function<void()> task) {
      delays.push_back(ms);
      tasks.push_back(std::move(task));
      return true;
    };
    int sends = 0;
    std::vector<OrvuErr> answers{OrvuErr::RpcSendFailed, OrvuErr::RpcTimedout, OrvuErr::InternalError,
                                 OrvuErr::RpcSendFailed, last};
    rename_dir::RetryParentUpdate(scheduler, [&] { return answers.at(sends++); }, "dir=X");
    for (size_t i = 0; i < tasks.size() && i < 10; ++i) tasks[i]();
    EXPECT_EQ(sends, 5);
    EXPECT_EQ(delays, (std::vector<uint64_t>{1000, 5000, 30000, 60000, 60000}));
  }
  // Without a timer nothing runs later.
  int sends = 0;
  rename_dir::RetryParentUpdate(nullptr, [&] { return ++sends, OrvuErr::OK; }, "dir=X");
  EXPECT_EQ(sends, 0);
}

}  // namespace
