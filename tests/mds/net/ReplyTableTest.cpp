// The reply table of the server's factory, row by row: every reply type this server can receive
// and the class that reads it. Rows whose classes arrive with later handlers are marked waiting:
// their types must still be refused, so a row added without updating this table fails here.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <typeinfo>

#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ClientStatsMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/FileHandleMsgs.h"
#include "common/net/message/GetMdsXAttrMsgs.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MapUpdateMsgs.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/DisposalSlaveRecycleMsg.h"
#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/QueryWorkTimeMsgs.h"
#include "common/net/message/QueryGcDeletedProgressMsg.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/TieringResyncMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/RefreshEtagMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/S3RespMsgs.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/net/message/TieringStatsMsgs.h"
#include "common/net/message/s3link/BlockIOOpMsg.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/net/message/SyncClientsStartedMsg.h"
#include "common/nodes/NicStatusMsgs.h"
#include "common/nodes/NodeListMsgs.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/net/handlers/channel/MirrorPingMsgEx.h"

namespace {

// One expected pairing of a wire type with a class. The first test uses all three fields, the
// second needs the type alone. Rows hold pointers to string literals and type_info objects, both
// of which live for the whole program, so a row owns nothing and copies freely.
struct Row {
  // As wide as the argument the factory is asked with. The rows are brace-initialised from
  // constants, so a number above 65535 is a narrowing error at compile time instead of a silently
  // wrapped type.
  unsigned short type;
  // Printed in the failure trace and compared with nothing, so it cannot make a row pass or fail.
  const char* name;
  const std::type_info* cls;  // null: the class is not built yet
};

// Takes the name and the type_info from the same token, so the two cannot drift apart: ROW(1014,
// RemoveNodeRespMsg) becomes Row{1014, "RemoveNodeRespMsg", &typeid(RemoveNodeRespMsg)}. A
// namespace goes into the text as written, as in recycle::RecycleRespMsg. typeid needs the
// complete class, so a new row also needs the header that defines it.
#define ROW(type, cls) Row{type, #cls, &typeid(cls)}
#define WAITING(type, cls) Row{type, #cls, nullptr}

// Kept in ascending order of type with no number twice. Neither test depends on the order, but it
// makes a gap or a repeated number easy to spot. Parity does not tell a reply from a request: 1014
// and 1061 are both replies. Nor does the name, as 1105 and 1106 are read by MirrorPingMsgEx and
// MirrorPongMsg. A new reply class in the factory needs its row here and the count in the first
// test raised.
const Row kRows[] = {
    ROW(1014, RemoveNodeRespMsg),
    ROW(1018, GetNodesRespMsg),
    ROW(1022, GetNodeCapacityPoolsRespMsg),
    ROW(1024, MapOsdsRespMsg),
    ROW(1026, GetOsdMappingsRespMsg),
    ROW(1028, UnmapOsdRespMsg),
    ROW(1030, DebugRespMsg),
    ROW(1032, GetClientStatsRespMsg),
    ROW(1040, RegisterNodeRespMsg),
    ROW(1042, RegisterOsdRespMsg),
    ROW(1046, SetMirrorGroupRespMsg),
    ROW(1048, GetMirrorGroupsRespMsg),
    ROW(1050, GetOsdStatesRespMsg),
    ROW(1054, GetStatesAndMirrorGroupsRespMsg),
    ROW(1056, SetOsdConsistencyStatesRespMsg),
    ROW(1058, ChangeOsdConsistencyStatesRespMsg),
    ROW(1061, RemoveMirrorGroupRespMsg),
    ROW(1063, GetOsdConsistencyStatesRespMsg),
    ROW(1065, AddPoolRespMsg),
    ROW(1067, GetPoolRespMsg),
    ROW(1069, ModifyPoolRespMsg),
    ROW(1072, RemovePoolRespMsg),
    ROW(1074, MapZonesRespMsg),
    ROW(1076, GetZoneMappingsRespMsg),
    ROW(1078, SetStandbyGroupRespMsg),
    ROW(1080, GetStandbyGroupsRespMsg),
    ROW(1082, RemoveStandbyGroupRespMsg),
    ROW(1084, GetRealMirrorGroupsRespMsg),
    ROW(1089, ConfigRespMsg),
    ROW(1092, AddClientAccessRespMsg),
    ROW(1094, DeleteClientAccessRespMsg),
    ROW(1096, ListClientAccessMapRespMsg),
    ROW(1105, MirrorPingMsgEx),
    ROW(1106, MirrorPongMsg),
    ROW(1108, AbortResyncingRespMsg),
    ROW(1110, CreateGroupsSnapshotRespMsg),
    ROW(1112, GetGroupsSnapshotRespMsg),
    ROW(1114, OsdBalanceRespMsg),
    ROW(1116, GetVersionRespMsg),
    ROW(1118, AddCliAccessRespMsg),
    ROW(1120, DeleteCliAccessRespMsg),
    ROW(1122, ListCliAccessMapRespMsg),
    ROW(1128, AddOsdRespMsg),
    ROW(1130, RmOsdRespMsg),
    ROW(1132, RegisterNewOsdRespMsg),
    ROW(1134, UnregisterOldOsdRespMsg),
    ROW(1136, DownOsdRespMsg),
    ROW(1138, UpOsdRespMsg),
    ROW(1144, GetLastpingpeerRespMsg),
    ROW(1146, GetS3InfoRespMsg),
    ROW(1152, S3BucketInfoRespMsg),
    ROW(1154, S3TieringInfoRespMsg),
    ROW(1156, SetDirTieringRespMsg),
    ROW(1158, S3FlushTieringCfgRespMsg),
    ROW(1160, FlushKVRespMsg),
    ROW(1164, GetOsdCapacityReportRespMsg),
    ROW(1166, ListTieringFileStatisticRespMsg),
    ROW(1168, S3RecoverTieringRespMsg),
    ROW(1170, ListS3TieringRecoverStatRespMsg),
    ROW(1179, GetCliAccessModeRespMsg),
    ROW(1181, SyncRedoLogRespMsg),
    ROW(1183, S3TieringStatRespMsg),
    ROW(1185, AbortTieringRespMsg),
    ROW(1187, SetFileS3InfoRespMsg),
    ROW(1189, DeleteBucketlinkKvRespMsg),
    ROW(1191, SetFileHotSizeRespMsg),
    ROW(1193, KvOpRespMsg),
    ROW(1195, S3BucketStateRespMsg),
    ROW(1197, CleanS3LinkRespMsg),
    ROW(1199, recycle::RecycleRespMsg),
    ROW(1201, recycle::RecycleMdsOpRespMsg),
    ROW(1205, recycle::RecycleDeleteFileRespMsg),
    ROW(1207, recycle::DisposalSlaveRecycleRespMsg),
    ROW(1209, recycle::RecycleTaskOpRespMsg),
    ROW(1211, DelKVRespMsg),
    ROW(1213, SetECGroupRespMsg),
    ROW(1215, GetECGroupsRespMsg),
    ROW(1217, RemoveECGroupRespMsg),
    ROW(1219, SetOssPatternRespMsg),
    ROW(1223, QueryWorkTimeRespMsg),
    ROW(1225, PublishNicsStatesRespMsg),
    ROW(1227, LinkKvRespMsg),
    ROW(1229, DumpNicStatusRespMsg),
    ROW(2002, MkDirRespMsg),
    ROW(2004, RmDirRespMsg),
    ROW(2006, MkFileRespMsg),
    ROW(2008, UnlinkFileRespMsg),
    ROW(2012, UnlinkLocalFileRespMsg),
    ROW(2016, StatRespMsg),
    ROW(2018, GetChunkFileAttribsRespMsg),
    ROW(2020, TruncFileRespMsg),
    ROW(2022, TruncLocalFileRespMsg),
    ROW(2024, RenameRespMsg),
    ROW(2026, SetAttrRespMsg),
    ROW(2030, ListDirFromOffsetRespMsg),
    ROW(2032, StatOsdPathRespMsg),
    ROW(2034, SetLocalAttrRespMsg),
    ROW(2036, LocateOwnerMDSRespMsg),
    ROW(2038, MkLocalDirRespMsg),
    ROW(2040, RmLocalDirRespMsg),
    ROW(2042, MovingFileInsertRespMsg),
    ROW(2044, MovingDirInsertRespMsg),
    ROW(2046, GetEntryInfoRespMsg),
    ROW(2048, SetDirPatternRespMsg),
    ROW(2050, SetDentryRespMsg),
    ROW(2052, GetHighResStatsRespMsg),
    ROW(2054, MkFileWithPatternRespMsg),
    ROW(2056, RefreshEntryInfoRespMsg),
    ROW(2058, RmDirEntryRespMsg),
    ROW(2060, LookupIntentRespMsg),
    ROW(2062, MovingDentryInsertRespMsg),
    ROW(2064, RmRofFileInodeRespMsg),
    ROW(2070, MakeFileSystemRespMsg),
    ROW(2072, HardlinkRespMsg),
    ROW(2076, SetQuotaRespMsg),
    ROW(2078, SetExceededQuotaRespMsg),
    ROW(2080, RequestExceededQuotaRespMsg),
    ROW(2082, UpdateDirParentRespMsg),
    ROW(2084, ResyncLocalFileRespMsg),
    ROW(2088, OssResyncStartedRespMsg),
    ROW(2090, ListChunkDirIncrementalRespMsg),
    ROW(2092, RmChunkPathsRespMsg),
    ROW(2094, GetOssResyncStatsRespMsg),
    ROW(2096, SetLastMirrorCommOverrideRespMsg),
    ROW(2098, GetQuotaInfoRespMsg),
    ROW(2100, SetOsdInfoRespMsg),
    ROW(2106, RemoveXAttrRespMsg),
    ROW(2108, SetXAttrRespMsg),
    ROW(2110, GetDefaultQuotaRespMsg),
    ROW(2112, SetDefaultQuotaRespMsg),
    ROW(2114, ResyncSessionStoreRespMsg),
    ROW(2116, ResyncRawInodesRespMsg),
    ROW(2118, GetMdsResyncStatsRespMsg),
    ROW(2120, ListProjectQuotaInfoRespMsg),
    ROW(2122, AddProjectQuotaInfoRespMsg),
    ROW(2124, DeleteProjectQuotaInfoRespMsg),
    ROW(2126, GetProjectQuotaDataRespMsg),
    ROW(2128, ListQosInfoRespMsg),
    ROW(2130, AddQosInfoRespMsg),
    ROW(2132, DeleteQosInfoRespMsg),
    ROW(2136, GetAnalysisInfoRespMsg),
    ROW(2138, TieringCheckCleanRespMsg),
    ROW(2142, UpdateInodeDiskDataRespMsg),
    ROW(2144, ResyncKVRespMsg),
    ROW(2150, ResyncKVLogRespMsg),
    ROW(2152, GetMdsXAttrRespMsg),
    ROW(2156, RepairDatabaseRespMsg),
    ROW(2158, SetOsdBlockRespMsg),
    ROW(2160, ResyncProjectQuotaDataRespMsg),
    ROW(2164, DeleteDisposalEntriesRespMsg),
    ROW(2170, GetS3TieringStatsRespMsg),
    ROW(2172, BatchStatRespMsg),
    ROW(2174, SetProjectIDRespMsg),
    ROW(2176, SetLocalProjectIDRespMsg),
    ROW(2180, GetS3TieringResyncDataRespMsg),
    ROW(2182, MigrateFileRespMsg),
    ROW(2184, s3link::BucketLinkOpRespMsg),
    ROW(2186, BlockIOOpRespMsg),
    ROW(2188, s3link::BucketLinkChunkOpRespMsg),
    ROW(2190, s3link::BucketLinkFileOpRespMsg),
    ROW(2192, ListLogAuditInfoRespMsg),
    ROW(2198, ReMkFileFromRecyclingRespMsg),
    ROW(2200, SetLastECCommOverrideRespMsg),
    ROW(2202, GetOssECResyncStatsRespMsg),
    ROW(2204, GetECRedoStatusRespMsg),
    ROW(2206, ECRedoPrepareDataRespMsg),
    ROW(3002, OpenFileRespMsg),
    ROW(3004, CloseFileRespMsg),
    ROW(3008, CloseChunkRespMsg),
    ROW(3010, WriteChunkRespMsg),
    ROW(3014, FSyncLocalFileRespMsg),
    ROW(3026, FLockEntryRespMsg),
    ROW(3028, FLockRangeRespMsg),
    ROW(3030, FLockAppendRespMsg),
    ROW(3032, AckNotifyRespMsg),
    ROW(3034, BumpFileVersionRespMsg),
    ROW(3038, SyncClientsStartedRespMsg),
    ROW(3040, CleanupRespMsg),
    ROW(3045, FlockSyncRespMsg),
    ROW(3049, RefreshEtagRespMsg),
    ROW(4009, SpecialRespMsg),
    ROW(6010, GetSlaDataRespMsg),
    ROW(7118, SetRootNodeIDRespMsg),
    ROW(9004, MigrateChunkFileRespMsg),
    ROW(9006, MigrateLocalFileRespMsg),
    ROW(9202, QueryGcDeletedProgressRespMsg),
};

#undef ROW
#undef WAITING

// Asks the factory for a message by bare type, with no bytes to decode, so what is checked is the
// choice of class and the header its constructor leaves. Decoding of payloads plays no part here.
TEST(ReplyTable, EveryRowGivesItsClassWithANewHeader) {
  // The count guards against a row lost together with its class in the factory: the loop below
  // would not visit that type, and the other test would find nothing created for it, so both would
  // pass. It has to change with every row added or removed.
  ASSERT_EQ(std::size(kRows), 186u);
  NetMessageFactory factory;
  for (const Row& row : kRows) {
    // The checks below sit on the same source lines for each row, so without the trace a failure
    // would not say which reply it concerns. For the first row it adds "1014 RemoveNodeRespMsg".
    SCOPED_TRACE(testing::Message() << row.type << " " << row.name);
    // The loop owns each message for one round; it is destroyed before the next type is asked for.
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(row.type);
    // Fatal, since the lines below dereference the message. CreateMessage is expected to give an
    // object even for a type it refuses, unlike CreateResponseMessage in the other test, where
    // null is the refusal.
    ASSERT_NE(msg, nullptr);
    // A row without a class expects the refusal, which shows as a message of type 0. Once the
    // factory builds the class, the type is no longer 0 and the row fails until it names the
    // class.
    if (row.cls == nullptr) {
      EXPECT_EQ(msg->msg_type(), 0) << "the class exists now: mark the row as built";
      continue;
    }
    // typeid of the dereferenced pointer gives the class of the object itself, not NetMessage, so
    // a base or a derived class of the expected one fails too. The type_info objects are compared
    // by value, because their addresses need not be unique. The text on failure is the
    // implementation's own spelling of the class.
    EXPECT_EQ(typeid(*msg), *row.cls) << typeid(*msg).name();
    // The right class is not enough: the number its constructor puts in the header must also be
    // the one the factory was asked for. A class listed under a neighbour's number would pass the
    // check above and fail here.
    EXPECT_EQ(msg->msg_type(), row.type);
    // This and the next two lines fix the header values of a newly built reply, before any
    // received header is applied. A constructor that sets one of them differently shows up under
    // its own row.
    EXPECT_EQ(msg->compat_flags(), 1);
    EXPECT_EQ(msg->user_id(), 0xFFFFFFFFu);
    EXPECT_EQ(msg->feature_flags(), 0);
  }
}

// The reverse of the first test: it tries every non-zero 16-bit type and wants null for each one
// outside the table. Request types are covered as well, so 1107, which the server handles as a
// request, must not come out of the reply side of the factory.
TEST(ReplyTable, NoOtherReplyTypeIsCreated) {
  // A set, because membership is asked once for each of 65535 types. It would also fold a number
  // listed twice into one entry, so this test cannot notice a duplicate row.
  std::set<unsigned short> rows;
  for (const Row& row : kRows) rows.insert(row.type);
  NetMessageFactory factory;
  // The counter is wider than the type on purpose: an unsigned short would wrap from 65535 to 0
  // and the loop would never end. Zero is left out, being the type that marks a refused message in
  // the first test.
  for (unsigned type = 1; type < 65536; ++type) {
    // The cast loses nothing, as the loop stops at 65535.
    if (rows.count(static_cast<unsigned short>(type))) continue;
    if (factory.CreateResponseMessage(static_cast<unsigned short>(type)) != nullptr) {
      // Not fatal, so a single run names every type that lacks a row instead of stopping at the
      // first.
      ADD_FAILURE() << "reply type " << type << " is not a row of the table";
    }
  }
}

}  // namespace
