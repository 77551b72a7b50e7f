#include <gtest/gtest.h>

#include "common/etcd/ClientStubs.h"

// The stubs come from the API's files with only the Go and HTTP annotations taken out: the
// messages must keep the server's field numbers, or requests would be read as something else.
TEST(EtcdProto, GeneratedMessagesKeepTheApiFieldNumbers) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
  };
  const Case cases[] = {
      {etcdserverpb::RangeRequest::descriptor(), "range_end", 2},
      {etcdserverpb::RangeRequest::descriptor(), "sort_target", 6},
      {etcdserverpb::StatusResponse::descriptor(), "leader", 4},
      {etcdserverpb::Member::descriptor(), "clientURLs", 4},
      {etcdserverpb::AuthenticateRequest::descriptor(), "password", 2},
      {etcdserverpb::WatchCreateRequest::descriptor(), "prev_kv", 6},
      {etcdserverpb::LeaseKeepAliveResponse::descriptor(), "TTL", 3},
      {mvccpb::KeyValue::descriptor(), "value", 5},
      {authpb::User::descriptor(), "roles", 3},
  };
  for (const auto& c : cases) {
    const auto* field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.message->name() << "." << c.field;
    EXPECT_EQ(field->number(), c.number) << c.message->name() << "." << c.field;
  }
  const auto* maintenance = etcdserverpb::StatusRequest::descriptor()->file()->FindServiceByName("Maintenance");
  ASSERT_NE(maintenance, nullptr);
  EXPECT_NE(maintenance->FindMethodByName("MoveLeader"), nullptr);
}
