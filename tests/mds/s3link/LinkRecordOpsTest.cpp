// Recording, failing and listing links at the master management node, against a scripted mgr
// through the retry sender, the request client and the server's own reply factory.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tests/mds/s3link/LinkMgrPeer.h"

namespace linktest {
namespace {

using s3link::BucketLinkState;

// Each case sends one update and checks both directions: the kind, sub kind, flags and record that
// reach the mgr, and the errno of its answer coming back as an OrvuErr (0 is OK, 16 InUse, 5
// IoError).
TEST_F(LinkMgrTest, UpdateCarriesTheKindTheRecordAndTheForceFlag) {
  struct Case {
    uint8_t sub_kind;
    bool force;
    int32_t answer;
    OrvuErr want;
  };
  const Case cases[] = {
      {BucketLinkOp::kUpdateState, false, 0, OrvuErr::OK},
      {BucketLinkOp::kUpdateImportProgress, true, 0, OrvuErr::OK},
      {BucketLinkOp::kUpdateExportProgress, false, 16, OrvuErr::InUse},
      {BucketLinkOp::kUpdateHistory, true, 5, OrvuErr::IoError},
  };
  BucketLink link;
  link.id = 42;
  link.dir = "/data/link";
  // Fields from different parts of the record are filled because every sub kind must carry the
  // whole record: the plain state update, too, has to arrive with files_created 1234 and listed
  // 77.
  link.state = BucketLinkState::kImporting;
  link.import_progress.files_created = 1234;
  link.history.listed = 77;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sub_kind));
    ClearRequests();
    SetHandler([&](const LinkReq&) { return Answer(c.answer); });
    EXPECT_EQ(ops_.UpdateLink(link, BucketLinkOp{BucketLinkOp::kUpdateLink, c.sub_kind}, c.force), c.want);
    std::vector<LinkReq> reqs = Requests();
    // An assert, not an expect, since reqs[0] below must exist.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, BucketLinkOp::kUpdateLink);
    EXPECT_EQ(reqs[0].sub_kind, c.sub_kind);
    EXPECT_EQ(reqs[0].flags, c.force ? BucketLinkOpMsg::kFlagForceUpdate : 0);
    EXPECT_EQ(reqs[0].link.id, 42u);
    EXPECT_EQ(reqs[0].link.dir, "/data/link");
    EXPECT_EQ(reqs[0].link.import_progress.files_created, 1234u);
    EXPECT_EQ(reqs[0].link.history.listed, 77u);
  }
}

// No handler is scripted, so both updates rely on the fixture's own answer being a success.
TEST_F(LinkMgrTest, FailingALinkRecordsStateThenHistory) {
  struct Case {
    uint8_t from;
    uint8_t want_state;
  };
  for (const Case& c : {Case{BucketLinkState::kImporting, BucketLinkState::kImportFailed},
                        Case{BucketLinkState::kExporting, BucketLinkState::kExportFailed}}) {
    SCOPED_TRACE(static_cast<int>(c.from));
    ClearRequests();
    BucketLink link;
    link.id = 3;
    link.state = c.from;
    // The history has a state of its own, which must end up failed together with the link's.
    link.history.state = c.from;
    EXPECT_EQ(ops_.UpdateStateToFailed(link), OrvuErr::OK);
    EXPECT_EQ(link.state, c.want_state);
    EXPECT_EQ(link.history.state, c.want_state);
    EXPECT_NE(link.history.end_time, "--");
    // Only the length can be fixed, as the time differs from run to run: 10 characters of date, a
    // space and 8 of time.
    EXPECT_EQ(link.history.end_time.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    std::vector<LinkReq> reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].sub_kind, BucketLinkOp::kUpdateState);
    EXPECT_EQ(reqs[1].sub_kind, BucketLinkOp::kUpdateHistory);
    // The first request already carries the failed state in the history as well, so the record has
    // to be changed completely before anything is sent.
    for (const LinkReq& r : reqs) {
      EXPECT_EQ(r.kind, BucketLinkOp::kUpdateLink);
      EXPECT_EQ(r.link.state, c.want_state);
      EXPECT_EQ(r.link.history.state, c.want_state);
      EXPECT_EQ(r.flags, 0);
    }
  }
}

TEST_F(LinkMgrTest, FailingALinkInAnotherStateOrWithAFailedRecord) {
  // No run in progress: nothing to fail, nothing sent.
  for (uint8_t state : {BucketLinkState::kNew, BucketLinkState::kImported, BucketLinkState::kDeleted,
                        BucketLinkState::kImportFailed}) {
    BucketLink link;
    link.state = state;
    // The refusal is decided locally from the link's state, before any request, and leaves that
    // state as it was.
    EXPECT_EQ(ops_.UpdateStateToFailed(link), OrvuErr::FatalError);
    EXPECT_EQ(link.state, state);
  }
  EXPECT_EQ(RequestCount(), 0u);
  EXPECT_EQ(log_.Count("Invalid link state=New"), 1u);
  // The shorter text matches all four refusals, the one for New included.
  EXPECT_EQ(log_.Count("Invalid link state="), 4u);

  struct Case {
    uint8_t failing_sub_kind;
    // The state goes first and its failure ends the call, so the history is not sent (1 request).
    // A failing history update comes after a state update that succeeded (2 requests).
    size_t requests;
    const char* line;
  };
  const Case cases[] = {
      {BucketLinkOp::kUpdateState, 1, "Failed to update bucketlink err=IoError"},
      {BucketLinkOp::kUpdateHistory, 2, "Failed to update bucketlink history err=IoError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A capture for each case keeps the count of 1 below free of lines from the case before.
    LogCapture log(kLogDbg);
    ClearRequests();
    SetHandler([&](const LinkReq& r) { return Answer(r.sub_kind == c.failing_sub_kind ? 5 : 0); });
    BucketLink link;
    link.state = BucketLinkState::kImporting;
    EXPECT_EQ(ops_.UpdateStateToFailed(link), OrvuErr::IoError);
    EXPECT_EQ(RequestCount(), c.requests);
    EXPECT_EQ(log.Count(c.line), 1u);
    // The record keeps its change.
    EXPECT_EQ(link.state, BucketLinkState::kImportFailed);
  }
}

// The first reply's links and the answers to pages 2 and 3 (links, errno; errno 95 is
// NotSupported, as a mgr that does not page answers).
struct PageScript {
  // The cases fill these fields by position, so their order matters: {8000, 10, 0} is a full first
  // reply, then 10 links with errno 0, and page 3 left at errno 95.
  uint32_t first;
  uint32_t page2_links = 0;
  int32_t page2_err = 95;
  uint32_t page3_links = 0;
  int32_t page3_err = 95;
};

// A reply of 8000 links makes the listing ask for the next page; a shorter one ends it, as does
// NotSupported, which counts as success. With {8000, 8000, 0}, page 2 is full, page 3 answers 95,
// and the result is OK with 16000 links. Another error is returned, but the links gathered so far
// stay in the map.
TEST_F(LinkMgrTest, ListingFollowsFullPages) {
  struct Case {
    const char* what;
    PageScript script;
    // Numbering starts at 2 because the first reply stands for page 1; empty means that reply was
    // the only one.
    std::vector<uint16_t> pages_asked;
    OrvuErr want;
    size_t links;
  };
  const Case cases[] = {
      {"7999 links: one request", {7999}, {}, OrvuErr::OK, 7999},
      {"8000 links, the mgr does not page", {8000}, {2}, OrvuErr::OK, 8000},
      {"a short second page ends", {8000, 10, 0}, {2}, OrvuErr::OK, 8010},
      {"a full second page asks for the third", {8000, 8000, 0}, {2, 3}, OrvuErr::OK, 16000},
      {"a failing page returns its error", {8000, 8000, 0, 0, 5}, {2, 3}, OrvuErr::IoError, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRequests();
    SetHandler([&](const LinkReq& r) {
      if (r.kind == BucketLinkOp::kListLinks) return Answer(0, Links(1, c.script.first));
      const bool second = r.page == 2;
      if (!second && r.page != 3) return Answer(95);
      // Ids continue from page to page, 8001 on page 2 and 16001 on page 3. Overlapping ids would
      // merge in the map and make the expected sizes wrong.
      const uint32_t from = 1 + c.script.first + (r.page - 2) * 8000;
      BucketLinkOpRespMsg reply = second ? Answer(c.script.page2_err, Links(from, c.script.page2_links))
                                         : Answer(c.script.page3_err, Links(from, c.script.page3_links));
      // This total exceeds the links of any case, which shows that the length of a page, not the
      // total, decides when to stop.
      reply.total = 99999;
      return reply;
    });
    std::map<uint32_t, BucketLink> links = Links(500000, 3);  // dropped by the first reply
    EXPECT_EQ(ops_.ListLinks(links, 17), c.want);
    EXPECT_EQ(links.size(), c.links);
    EXPECT_EQ(links.count(500000), 0u);
    std::vector<LinkReq> reqs = Requests();
    ASSERT_EQ(reqs.size(), 1 + c.pages_asked.size());
    EXPECT_EQ(reqs[0].kind, BucketLinkOp::kListLinks);
    EXPECT_EQ(reqs[0].link.id, 17u);
    for (size_t i = 0; i < c.pages_asked.size(); ++i) {
      const LinkReq& page = reqs[i + 1];
      EXPECT_EQ(page.kind, BucketLinkOp::kListPartLinks);
      EXPECT_EQ(page.flags, BucketLinkOpMsg::kFlagPaged | BucketLinkOpMsg::kFlagMarker);
      EXPECT_EQ(page.page, c.pages_asked[i]);
      EXPECT_EQ(page.page_size, 8000);
      EXPECT_EQ(page.marker, "");
      // The caller's id 17 goes out with the first request only.
      EXPECT_EQ(page.link.id, 0u);
    }
  }

  // A failed first exchange leaves the caller's map alone.
  SetHandler([](const LinkReq&) { return Answer(2); });
  // Unlike the map above, which a successful first reply replaced, this one must survive.
  std::map<uint32_t, BucketLink> kept = Links(9, 2);
  EXPECT_EQ(ops_.ListLinks(kept, 9), OrvuErr::DontExist);
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(LinkMgrTest, PagesDropDeletedLinksWhereTheFirstListingKeepsThem) {
  std::map<uint32_t, BucketLink> page = Links(1, 4);
  page[2].state = BucketLinkState::kDeleted;
  page[3].state = BucketLinkState::kDeleting;
  page[4].dir = "/from-page";
  SetHandler([&](const LinkReq& r) {
    BucketLinkOpRespMsg reply = Answer(0, page);
    // The total differs by kind, so 4321 can only have come from the paged reply.
    reply.total = r.kind == BucketLinkOp::kListPartLinks ? 4321 : 0;
    return reply;
  });

  std::map<uint32_t, BucketLink> links = Links(4, 1);
  links[4].dir = "/already-here";
  uint32_t total = 0;
  EXPECT_EQ(ops_.ListPartLinks(links, total, 5, 100, "m"), OrvuErr::OK);
  EXPECT_EQ(total, 4321u);
  // The page holds ids 1 to 4 and the map already had 4: id 2 is dropped as deleted, 1 and 3 are
  // added, which makes three. Only kDeleted is filtered; kDeleting stays.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links.count(2), 0u);
  EXPECT_EQ(links.at(3).state, BucketLinkState::kDeleting);
  EXPECT_EQ(links.at(4).dir, "/already-here");  // an id already present keeps its entry
  std::vector<LinkReq> reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].page, 5);
  EXPECT_EQ(reqs[0].page_size, 100);
  EXPECT_EQ(reqs[0].marker, "m");

  // The same four links through the first listing all arrive, the deleted one included.
  std::map<uint32_t, BucketLink> all;
  EXPECT_EQ(ops_.ListLinks(all, 2), OrvuErr::OK);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at(2).state, BucketLinkState::kDeleted);

  // A failed page changes neither the map nor the total.
  SetHandler([](const LinkReq&) { return Answer(95); });
  // A value that is neither the initial 0 nor the earlier 4321, so any write by the failed call
  // would show.
  total = 7;
  EXPECT_EQ(ops_.ListPartLinks(links, total, 2, 8000, ""), OrvuErr::NotSupported);
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(links.size(), 3u);
}

TEST_F(LinkMgrTest, StatAndHistoryTakeOnlyWhatTheReplyHolds) {
  struct Case {
    const char* what;
    std::map<uint32_t, BucketLink> links;
    OrvuErr want;
    // "/mine" means the record was left alone. A link deleted at the mgr gives DontExist but still
    // overwrites the record, while an empty reply does not touch it.
    const char* dir;    // of the record afterwards
    // One line is logged when the reply does not hold exactly one link.
    size_t unexpected;  // soft assertion lines
  };
  std::map<uint32_t, BucketLink> two = Links(6, 2);
  std::map<uint32_t, BucketLink> deleted = Links(5, 1, BucketLinkState::kDeleted);
  const Case cases[] = {
      {"one link", Links(5, 1), OrvuErr::OK, "/l5", 0},
      {"deleted at the mgr", deleted, OrvuErr::DontExist, "/l5", 0},
      {"two links: the lowest id is taken", two, OrvuErr::OK, "/l6", 1},
      {"no link", {}, OrvuErr::DontExist, "/mine", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(kLogDbg);
    SetHandler([&](const LinkReq&) { return Answer(0, c.links); });
    BucketLink link;
    link.id = 5;
    link.dir = "/mine";
    // The id in the reply is not compared with the one asked for: link 5 takes the record of link
    // 6 when 6 and 7 come back.
    EXPECT_EQ(ops_.StatLink(link), c.want);
    EXPECT_EQ(link.dir, c.dir);
    EXPECT_EQ(log.Count("Unexpected condition"), c.unexpected);
  }

  // A history reply without the link asked for changes neither the record nor the list.
  SetHandler([](const LinkReq&) {
    BucketLinkOpRespMsg reply = Answer(0, Links(8, 1));
    reply.AddFeatureFlag(BucketLinkOpRespMsg::kFlagHistory);
    reply.history.resize(3);
    return reply;
  });
  BucketLink link;
  link.id = 5;
  link.dir = "/mine";
  std::deque<s3link::LinkHistory> history(1);
  // Here the id does matter: the reply holds only link 8, so asking for 5 fails although three
  // history entries came with it.
  EXPECT_EQ(ops_.HistoryLink(link, history, false), OrvuErr::DontExist);
  EXPECT_EQ(link.dir, "/mine");
  EXPECT_EQ(history.size(), 1u);
  link.id = 8;
  EXPECT_EQ(ops_.HistoryLink(link, history, true), OrvuErr::OK);
  EXPECT_EQ(link.dir, "/l8");
  // The entries replace the list: appending to the one already there would give 4.
  EXPECT_EQ(history.size(), 3u);
  // The last argument of the call travels in the request as this flag.
  EXPECT_TRUE(Requests().back().all);
}

}  // namespace
}  // namespace linktest
