/*
 * Turns a message type number into a freshly allocated message object, using one sorted constant
 * table of type and creator pairs that is checked while compiling. A lookup passes through three
 * stages: the reply messages, the node-list replies, then a binary search of the table, with a
 * placeholder message for a number none of them knows. The search relies on the table's order and
 * on its having no duplicates, so two compile-time checks guard both. The same table also yields
 * the list of its type numbers, so a new row reaches the lookup and the list together. Nothing
 * here changes at run time.
 */
#include "mds/net/NetMessageFactory.h"

#include <algorithm>
#include <iterator>

#include "common/net/message/ChannelSetupMsgs.h"
#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "mds/net/handlers/cleanup/DeleteDisposalEntriesMsgEx.h"
#include "common/net/message/DisposalSlaveRecycleMsg.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RefreshEtagMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/net/sock/AckMsgEx.h"
#include "common/nodes/NodeListMsgs.h"
#include "common/nodes/SetChannelDirectMsgEx.h"
#include "mds/net/AckNotifyMsgEx.h"
#include "mds/net/handlers/attr/SetAttrMsgEx.h"
#include "mds/net/handlers/attr/SetDirPatternMsgEx.h"
#include "mds/net/handlers/attr/GetMdsXAttrMsgEx.h"
#include "mds/net/handlers/attr/GetXAttrMsgEx.h"
#include "mds/net/handlers/attr/ListXAttrMsgEx.h"
#include "mds/net/handlers/attr/RemoveXAttrMsgEx.h"
#include "mds/net/handlers/attr/SetXAttrMsgEx.h"
#include "mds/net/handlers/channel/AuthenticateChannelMsgEx.h"
#include "mds/net/handlers/channel/MirrorPingMsgEx.h"
#include "mds/net/handlers/channel/PeerInfoMsgEx.h"
#include "mds/net/handlers/channel/QueryWorkTimeMsgEx.h"
#include "mds/net/handlers/stats/DumpNicStatusMsgEx.h"
#include "mds/net/handlers/stats/GetAnalysisInfoMsgEx.h"
#include "mds/net/handlers/stats/GetClientStatsMsgEx.h"
#include "mds/net/handlers/stats/GetHighResStatsMsgEx.h"
#include "mds/net/handlers/stats/GetNodeInfoMsgEx.h"
#include "mds/net/handlers/stats/ListLogAuditInfoMsgEx.h"
#include "mds/net/handlers/stats/RequestMdsDataMsgEx.h"
#include "mds/net/handlers/stats/StatOsdPathMsgEx.h"
#include "mds/net/handlers/sync/CapacityPoolMsgEx.h"
#include "mds/net/handlers/sync/GetAllMgrIpRespMsgEx.h"
#include "mds/net/handlers/sync/GetOsdMappingsMsgEx.h"
#include "mds/net/handlers/sync/GroupUpdateMsgEx.h"
#include "mds/net/handlers/sync/StateUpdateMsgEx.h"
#include "mds/net/handlers/sync/SyncClientsStartedMsgEx.h"
#include "mds/net/handlers/sync/HeartbeatMsgEx.h"
#include "mds/net/handlers/sync/MapUpdateMsgEx.h"
#include "mds/net/handlers/sync/RefreshMsgEx.h"
#include "mds/net/handlers/sync/SetOsdBlockMsgEx.h"
#include "mds/net/handlers/sync/HeartbeatRequestMsgEx.h"
#include "mds/net/handlers/config/ConfigMsgEx.h"
#include "mds/net/handlers/debug/DebugMsgEx.h"
#include "mds/net/handlers/config/RefreshConfigMsgEx.h"
#include "mds/net/handlers/create/HardlinkMsgEx.h"
#include "mds/net/handlers/create/MkDirMsgEx.h"
#include "mds/net/handlers/create/MkFileMsgEx.h"
#include "mds/net/handlers/create/MkFileWithPatternMsgEx.h"
#include "mds/net/handlers/create/MkLocalDirMsgEx.h"
#include "mds/net/handlers/create/ReMkFileFromRecyclingMsgEx.h"
#include "mds/net/handlers/create/SetDentryMsgEx.h"
#include "mds/net/handlers/open/CleanupMsgEx.h"
#include "mds/net/handlers/open/CloseFileMsgEx.h"
#include "mds/net/handlers/open/FileVersionMsgEx.h"
#include "mds/net/handlers/open/LookupIntentMsgEx.h"
#include "mds/net/handlers/open/OpenFileMsgEx.h"
#include "mds/net/handlers/open/TruncFileMsgEx.h"
#include "mds/net/handlers/kv/DelMetaKVMsgEx.h"
#include "mds/net/handlers/kv/FlushMetaKVMsgEx.h"
#include "mds/net/handlers/kv/KvOpMsgEx.h"
#include "mds/net/handlers/kv/RepairDatabaseMsgEx.h"
#include "mds/net/handlers/migrate/MigrateFileMsgEx.h"
#include "mds/net/handlers/mkfs/MakeFileSystemMsgEx.h"
#include "mds/net/handlers/resync/AbortResyncingMsgEx.h"
#include "mds/net/handlers/resync/GetMdsResyncStatsMsgEx.h"
#include "mds/net/handlers/resync/OssResyncStartedMsgEx.h"
#include "mds/net/handlers/resync/ResyncKVLogMsgEx.h"
#include "mds/net/handlers/resync/ResyncKVMsgEx.h"
#include "mds/net/handlers/resync/ResyncProjectQuotaDataMsgEx.h"
#include "mds/net/handlers/resync/ResyncRawInodesMsgEx.h"
#include "mds/net/handlers/resync/ResyncSessionStoreMsgEx.h"
#include "mds/net/handlers/quota/GetProjectQuotaDataMsgEx.h"
#include "mds/net/handlers/quota/SetExceededQuotaMsgEx.h"
#include "mds/net/handlers/quota/SetProjectIDMsgEx.h"
#include "mds/net/handlers/cleanup/SyncRedoLogMsgEx.h"
#include "mds/net/handlers/cleanup/QueryGcDeletedProgressMsgEx.h"
#include "mds/net/handlers/recycle/DisposalSlaveRecycleMsgEx.h"
#include "mds/net/handlers/recycle/RecycleDeleteFileMsgEx.h"
#include "mds/net/handlers/recycle/RecycleMdsOpMsgEx.h"
#include "mds/net/handlers/removal/RmDirEntryMsgEx.h"
#include "mds/net/handlers/removal/RmDirMsgEx.h"
#include "mds/net/handlers/removal/RmLocalDirMsgEx.h"
#include "mds/net/handlers/removal/RmRofFileInodeMsgEx.h"
#include "mds/net/handlers/removal/UnlinkFileMsgEx.h"
#include "mds/net/handlers/rename/MovingDirInsertMsgEx.h"
#include "mds/net/handlers/rename/MovingDentryInsertMsgEx.h"
#include "mds/net/handlers/rename/MovingFileInsertMsgEx.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"
#include "mds/net/handlers/session/FlockSyncMsgEx.h"
#include "mds/net/handlers/locks/FLockAppendMsgEx.h"
#include "mds/net/handlers/locks/FLockEntryMsgEx.h"
#include "mds/net/handlers/locks/FLockRangeMsgEx.h"
#include "mds/net/handlers/stat/BatchStatMsgEx.h"
#include "mds/net/handlers/stat/GetEntryInfoMsgEx.h"
#include "mds/net/handlers/stat/LocateOwnerMDSMsgEx.h"
#include "mds/net/handlers/stat/RefreshEntryInfoMsgEx.h"
#include "mds/net/handlers/stat/ListDirFromOffsetMsgEx.h"
#include "mds/net/handlers/stat/StatMsgEx.h"
#include "mds/net/handlers/stat/UpdateDirParentMsgEx.h"
#include "mds/net/handlers/tiering/TieringRunMsgEx.h"
#include "mds/net/handlers/tiering/TieringSetMsgEx.h"
#include "mds/net/handlers/tiering/RefreshEtagMsgEx.h"
#include "mds/net/handlers/tiering/GetS3TieringResyncDataMsgEx.h"
#include "mds/net/handlers/tiering/TieringStatsMsgEx.h"
#include "mds/net/handlers/tiering/UpdateInodeDiskDataMsgEx.h"
#include "mds/net/handlers/s3link/BlockIOOpMsgEx.h"
#include "mds/net/handlers/s3link/BucketLinkFileOpMsgEx.h"
#include "mds/net/handlers/s3link/CleanS3LinkMsgEx.h"
#include "mds/net/handlers/s3link/DeleteBucketlinkKvMsgEx.h"
#include "mds/net/handlers/s3link/LinkKvMsgEx.h"

namespace {

using Creator = std::unique_ptr<NetMessage> (*)();

// Gives every message class a creator of one common signature, so that classes with nothing in
// common but their base can sit in one table as plain function pointers. T must be constructible
// without arguments and its pointer must convert to a NetMessage pointer; a class that fails
// either breaks the build at its row, not at the first message of that type.
template <class T>
std::unique_ptr<NetMessage> Make() {
  // The unique_ptr of T converts to one of NetMessage on return, so ownership passes to the caller
  // without a copy. The object doesn't learn here under which number it was looked up;
  // CreateMessage sets that afterwards.
  return std::make_unique<T>();
}

// Pairs one type number with its creator. Both members are constants known to the compiler, which
// lets the whole table be constexpr: it needs no set-up at start, can be checked by static_assert,
// and can be read by many threads without a lock. A row has to give both values, since one without
// a creator would hold a null pointer and CreateMessage calls the pointer without testing it.
struct RequestRow {
  // The search key. It has the same width as CreateMessage's parameter, so the two compare without
  // loss, and a row number above 65535 doesn't compile, because brace initialisation rejects the
  // narrowing.
  unsigned short type;
  // Called once for each message created from this row, so no two messages share an object.
  Creator create;
};

// Request type to the class the server creates for it, ascending by type: the handler class
// where one exists, otherwise the request's message class (whose Process refuses it) until its
// handler arrives. One row per type.
constexpr RequestRow kRequestRows[] = {
    {1013, &Make<RemoveNodeMsgEx>},
    {1019, &Make<HeartbeatRequestMsgEx>},
    {1020, &Make<HeartbeatMsgEx>},
    {1021, &Make<GetNodeCapacityPoolsMsgEx>},
    {1023, &Make<MapOsdsMsgEx>},
    {1025, &Make<GetOsdMappingsMsgEx>},
    {1027, &Make<UnmapOsdMsgEx>},
    {1029, &Make<DebugMsgEx>},
    {1031, &Make<GetClientStatsMsgEx>},
    {1035, &Make<RefreshCapacityPoolsMsgEx>},
    {1045, &Make<SetMirrorGroupMsgEx>},
    {1051, &Make<RefreshOsdStatesMsgEx>},
    {1052, &Make<RefreshNicsStatesMsgEx>},
    {1055, &Make<SetOsdConsistencyStatesMsgEx>},
    {1059, &Make<PublishCapacitiesMsgEx>},
    {1070, &Make<RefreshPoolMsgEx>},
    {1077, &Make<SetStandbyGroupMsgEx>},
    {1088, &Make<ConfigMsgEx>},
    {1090, &Make<RefreshConfigMsgEx>},
    {1105, &Make<MirrorPingMsgEx>},
    {1107, &Make<AbortResyncingMsgEx>},
    {1147, &Make<RefreshS3InfoMsgEx>},
    {1155, &Make<SetDirTieringMsgEx>},
    {1157, &Make<S3FlushTieringCfgMsgEx>},
    {1159, &Make<FlushMetaKVMsgEx>},
    {1165, &Make<ListTieringFileStatisticMsgEx>},
    {1174, &Make<GetAllMgrIpRespMsgEx>},
    {1180, &Make<SyncRedoLogMsgEx>},
    {1182, &Make<S3TieringStatMsgEx>},
    {1184, &Make<AbortTieringMsgEx>},
    {1186, &Make<SetFileS3InfoMsgEx>},
    {1188, &Make<DeleteBucketlinkKvMsgEx>},
    {1190, &Make<SetFileHotSizeMsgEx>},
    {1192, &Make<KvOpMsgEx>},
    {1196, &Make<CleanS3LinkMsgEx>},
    {1200, &Make<recycle::RecycleMdsOpMsgEx>},
    {1202, &Make<RefreshRecycleInfoMsgEx>},
    {1204, &Make<recycle::RecycleDeleteFileMsgEx>},
    {1206, &Make<recycle::DisposalSlaveRecycleMsgEx>},
    // A reply that only the server's own table knows: the expiry's request client reads it here.
    {1207, &Make<recycle::DisposalSlaveRecycleRespMsg>},
    {1210, &Make<DelMetaKVMsgEx>},
    {1212, &Make<SetECGroupMsgEx>},
    {1222, &Make<QueryWorkTimeMsgEx>},
    {1226, &Make<LinkKvMsgEx>},
    {1228, &Make<DumpNicStatusMsgEx>},
    {2001, &Make<MkDirMsgEx>},
    {2003, &Make<RmDirMsgEx>},
    {2005, &Make<MkFileMsgEx>},
    {2007, &Make<UnlinkFileMsgEx>},
    {2015, &Make<StatMsgEx>},
    {2019, &Make<TruncFileMsgEx>},
    {2023, &Make<RenameMsgEx>},
    {2025, &Make<SetAttrMsgEx>},
    {2029, &Make<ListDirFromOffsetMsgEx>},
    {2031, &Make<StatOsdPathMsgEx>},
    {2035, &Make<LocateOwnerMDSMsgEx>},
    {2037, &Make<MkLocalDirMsgEx>},
    {2039, &Make<RmLocalDirMsgEx>},
    {2041, &Make<MovingFileInsertMsgEx>},
    {2043, &Make<MovingDirInsertMsgEx>},
    {2045, &Make<GetEntryInfoMsgEx>},
    {2047, &Make<SetDirPatternMsgEx>},
    {2049, &Make<SetDentryMsgEx>},
    {2051, &Make<GetHighResStatsMsgEx>},
    {2053, &Make<MkFileWithPatternMsgEx>},
    {2055, &Make<RefreshEntryInfoMsgEx>},
    {2057, &Make<RmDirEntryMsgEx>},
    {2059, &Make<LookupIntentMsgEx>},
    {2061, &Make<MovingDentryInsertMsgEx>},
    {2063, &Make<RmRofFileInodeMsgEx>},
    {2069, &Make<MakeFileSystemMsgEx>},
    {2071, &Make<HardlinkMsgEx>},
    {2077, &Make<SetExceededQuotaMsgEx>},
    {2081, &Make<UpdateDirParentMsgEx>},
    {2087, &Make<OssResyncStartedMsgEx>},
    {2101, &Make<ListXAttrMsgEx>},
    {2103, &Make<GetXAttrMsgEx>},
    {2105, &Make<RemoveXAttrMsgEx>},
    {2107, &Make<SetXAttrMsgEx>},
    {2113, &Make<ResyncSessionStoreMsgEx>},
    {2115, &Make<ResyncRawInodesMsgEx>},
    {2117, &Make<GetMdsResyncStatsMsgEx>},
    {2125, &Make<GetProjectQuotaDataMsgEx>},
    {2135, &Make<GetAnalysisInfoMsgEx>},
    {2141, &Make<UpdateInodeDiskDataMsgEx>},
    {2143, &Make<ResyncKVMsgEx>},
    {2149, &Make<ResyncKVLogMsgEx>},
    {2151, &Make<GetMdsXAttrMsgEx>},
    {2155, &Make<RepairDatabaseMsgEx>},
    {2157, &Make<SetOsdBlockMsgEx>},
    {2159, &Make<ResyncProjectQuotaDataMsgEx>},
    {2163, &Make<DeleteDisposalEntriesMsgEx>},
    {2169, &Make<GetS3TieringStatsMsgEx>},
    {2171, &Make<BatchStatMsgEx>},
    {2173, &Make<SetProjectIDMsgEx>},
    {2179, &Make<GetS3TieringResyncDataMsgEx>},
    {2181, &Make<MigrateFileMsgEx>},
    {2185, &Make<BlockIOOpMsgEx>},
    {2189, &Make<s3link::BucketLinkFileOpMsgEx>},
    {2191, &Make<ListLogAuditInfoMsgEx>},
    {2197, &Make<ReMkFileFromRecyclingMsgEx>},
    {3001, &Make<OpenFileMsgEx>},
    {3003, &Make<CloseFileMsgEx>},
    {3025, &Make<FLockEntryMsgEx>},
    {3027, &Make<FLockRangeMsgEx>},
    {3029, &Make<FLockAppendMsgEx>},
    {3031, &Make<AckNotifyMsgEx>},
    {3033, &Make<BumpFileVersionMsgEx>},
    {3035, &Make<GetFileVersionMsgEx>},
    {3037, &Make<SyncClientsStartedMsgEx>},
    {3039, &Make<CleanupMsgEx>},
    {3043, &Make<FlockEntrySyncMsgEx>},
    {3044, &Make<FlockRangeSyncMsgEx>},
    {3048, &Make<RefreshEtagMsgEx>},
    {4001, &Make<SetChannelDirectMsgEx>},
    {4003, &Make<AckMsgEx>},
    {4007, &Make<AuthenticateChannelMsgEx>},
    {4011, &Make<PeerInfoMsgEx>},
    {6003, &Make<RequestMdsDataMsgEx>},
    {6007, &Make<GetNodeInfoMsgEx>},
    {9201, &Make<QueryGcDeletedProgressMsgEx>},
};

// The binary search in CreateMessage finds a row only if the numbers ascend; with a row out of
// place, some types that are in the table would be answered as unknown. A row 2003 put before 2001
// therefore stops the build. Equal neighbours pass this check, since neither is less than the
// other, which is why a second check follows.
static_assert(std::is_sorted(std::begin(kRequestRows), std::end(kRequestRows),
                             [](const RequestRow& a, const RequestRow& b) { return a.type < b.type; }),
              "request rows ascend by type");
// Looking at neighbours alone is enough, because the check above has already brought equal numbers
// next to each other. Were 2001 listed twice, the search would stop at the first of the two and
// the second class would never be created, with no sign of it at run time.
static_assert(std::adjacent_find(std::begin(kRequestRows), std::end(kRequestRows),
                                 [](const RequestRow& a, const RequestRow& b) { return a.type == b.type; }) ==
                  std::end(kRequestRows),
              "one row per type");

}  // namespace

// The order of the stages matters: a number known to a reply stage never reaches the request
// table, so a row added here under such a number would have no effect.
std::unique_ptr<NetMessage> NetMessageFactory::CreateMessage(unsigned short type) {
  // Null means that this stage doesn't know the type, and the search goes on. A reply that is
  // found is returned as it was built, without the set_msg_type call that objects from the table
  // get.
  if (std::unique_ptr<NetMessage> reply = CreateResponseMessage(type)) return reply;
  // The node-list replies live with the node records they carry.
  if (std::unique_ptr<NetMessage> reply = CreateNodesResponseMessage(type)) return reply;
  // Finds the first row whose number is not below type, which need not be a match. For 2001 it is
  // the row of 2001 itself; for 2016 it is the row of 2019, and for 9300, above the last row 9201,
  // it is the end of the table.
  auto it = std::lower_bound(std::begin(kRequestRows), std::end(kRequestRows), type,
                             [](const RequestRow& row, unsigned short t) { return row.type < t; });
  // The end has to be tested first, since there is no row to read there. The second test turns
  // away a near miss, such as 2016 landing on 2019, which would otherwise create a message of the
  // wrong class.
  if (it == std::end(kRequestRows) || it->type != type) return std::make_unique<SimpleMsg>(0);
  std::unique_ptr<NetMessage> msg = it->create();
  // The creator takes no argument, so the number is written in here; the object then carries the
  // type that was asked for, whatever its constructor had set.
  msg->set_msg_type(type);
  return msg;
}

// Built from the rows alone, so the types that only the two reply stages know are missing from it,
// while 1207, a reply that has a row of its own, is included. Each call returns a new vector that
// the caller may change freely.
std::vector<unsigned short> NetMessageFactory::RequestTypes() {
  std::vector<unsigned short> types;
  // The number of rows is known, so the vector allocates once and doesn't grow in the loop.
  types.reserve(std::size(kRequestRows));
  // Copying in table order is enough for an ascending result without duplicates, because the
  // compile-time checks above already hold for the rows.
  for (const RequestRow& row : kRequestRows) types.push_back(row.type);
  return types;
}
