// The headers that other libraries include must not pull gRPC or protobuf into them: users of
// the client would compile the generated code and gRPC's headers with every file.
// unity: alone (the check sees only what these headers include)
#include "common/etcd/Client.h"
#include "common/etcd/CreateChannelWork.h"
#include "common/etcd/GrpcLog.h"
#include "common/etcd/Status.h"
#include "common/etcd/SynchronizedCreateChan.h"

#if defined(GRPC_SUPPORT_PORT_PLATFORM_H) || defined(GRPCPP_CHANNEL_H) || defined(GOOGLE_PROTOBUF_COMMON_H__) || \
    defined(GOOGLE_PROTOBUF_MESSAGE_H__)
#error "an etcd client header includes gRPC or protobuf"
#endif

#include <gtest/gtest.h>

TEST(EtcdHeaders, NameNoGrpcOrProtobufHeader) { SUCCEED(); }
