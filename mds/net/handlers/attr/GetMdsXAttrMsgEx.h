// The raw read of a metadata record (GetMdsXAttrMsg, 2151; reply GetMdsXAttrRespMsg, 2152): the
// "user.orvu" attribute of a file or directory below the metadata directory, as stored. Answered
// in any role and local state, only while "enable_mds_record_read" is on (any connection may
// ask). The path is resolved beneath the metadata directory without following any symbolic
// link, so nothing outside it is read. A request object belongs to the worker that runs it.
#pragma once

#include "common/net/message/GetMdsXAttrMsgs.h"

class GetMdsXAttrMsgEx : public GetMdsXAttrMsg {
 public:
  GetMdsXAttrMsgEx() = default;
  GetMdsXAttrMsgEx(const GetMdsXAttrMsgEx&) = delete;
  GetMdsXAttrMsgEx& operator=(const GetMdsXAttrMsgEx&) = delete;

  bool Process(NetMessage::RespCtx& ctx) override;
};
