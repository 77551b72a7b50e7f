#include "mds/tiering/s3io/http/S3Client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mds/tiering/s3io/http/S3Xml.h"
#include "tests/peers/ScriptedHttpPeer.h"

namespace s3http {
namespace {

using testpeers::HttpPeerAction;
using testpeers::HttpPeerRequest;
using testpeers::ScriptedHttpPeer;

// A port nobody listens on: bound once by the kernel's choice, then closed.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

S3ClientConfig PlainConfig(const std::string& endpoint) {
  S3ClientConfig c;
  c.endpoint = endpoint;
  c.https = false;
  c.virtual_hosted = false;
  c.creds = {"AK", "SK", ""};
  c.http.request_timeout_ms = 400;
  c.http.connect_timeout_ms = 400;
  return c;
}

TEST(S3ClientTest, ErrorTableGivesKindNameMessageAndRetryable) {
  struct Case {
    const char* name;
    HttpPeerAction action;
    const char* method;
    int kind;
    const char* error_name;
    const char* message;  // a part of the message
    bool retryable;
  };
  std::vector<Case> cases = {
      {"503 SlowDown", HttpPeerAction::S3Error(503, "SlowDown", "Please reduce your request rate."), "GET", 19,
       "SlowDown", "reduce your request rate", true},
      {"500", HttpPeerAction::S3Error(500, "InternalError", "We encountered an internal error."), "GET", 1,
       "InternalError", "internal error", true},
      {"500 bodiless", HttpPeerAction::Reply(500), "GET", 1, "InternalError", "HTTP status 500", true},
      {"403 AccessDenied", HttpPeerAction::S3Error(403, "AccessDenied", "Access Denied"), "GET", 15, "AccessDenied",
       "Access Denied", false},
      {"404 with body", HttpPeerAction::S3Error(404, "NoSuchKey", "The specified key does not exist."), "GET", 133,
       "NoSuchKey", "key does not exist", false},
      {"404 without body", HttpPeerAction::Reply(404), "HEAD", 16, "NotFound", "HTTP status 404", false},
      {"RequestTimeout", HttpPeerAction::S3Error(400, "RequestTimeout", "Your socket connection timed out."), "GET",
       24, "RequestTimeout", "timed out", true},
      {"unknown code", HttpPeerAction::S3Error(400, "SomethingNew", "new"), "GET", 100, "SomethingNew", "new", false},
      {"reset", HttpPeerAction::Reset(), "GET", 99, "", "", true},
      {"stall past the time-out", HttpPeerAction::Stall(), "GET", 99, "Timeout", "", true},
      {"short body", HttpPeerAction::ShortBody(std::string(100, 'x'), 40), "GET", 99, "IncompleteBody", "", true},
  };
  for (auto& c : cases) {
    ScriptedHttpPeer peer([&](const HttpPeerRequest&) { return c.action; });
    S3Client client(PlainConfig(peer.endpoint()));
    S3Outcome out = client.Send(c.method, "bkt", "k", {}, {});
    ASSERT_FALSE(out.ok) << c.name;
    EXPECT_EQ(out.error.kind, c.kind) << c.name;
    if (*c.error_name) {
      EXPECT_EQ(out.error.name, c.error_name) << c.name;
    }
    EXPECT_NE(out.error.message.find(c.message), std::string::npos) << c.name << ": " << out.error.message;
    EXPECT_EQ(out.error.retryable, c.retryable) << c.name;
    peer.Stop();
  }
  S3Client refused(PlainConfig("127.0.0.1:" + std::to_string(ClosedPort())));
  S3Outcome out = refused.HeadBucket("bkt");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error.kind, 99);
  EXPECT_EQ(out.error.name, "ConnectFailed");
  EXPECT_TRUE(out.error.retryable);
}

TEST(S3ClientTest, RequestsAreSignedAndAddressedAsConfigured) {
  ScriptedHttpPeer peer([](const HttpPeerRequest&) { return HttpPeerAction::Reply(204); });
  S3ClientConfig cfg = PlainConfig(peer.endpoint());
  cfg.creds.token = "sess";
  S3Client path_style(cfg);
  ASSERT_TRUE(path_style.DeleteObject("bkt", "dir/a b+c").ok);
  auto got = peer.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].target, "/bkt/dir/a%20b%2Bc");
  EXPECT_EQ(got[0].Header("host"), peer.endpoint());
  EXPECT_EQ(got[0].Header("x-amz-content-sha256"), kEmptyPayloadHash);
  EXPECT_EQ(got[0].Header("x-amz-security-token"), "sess");
  EXPECT_EQ(got[0].Header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AK/", 0), 0u);
  EXPECT_EQ(path_style.ServiceName(), "http://" + peer.endpoint());

  // Virtual-hosted: the bucket goes in front of the endpoint; the name resolves to loopback.
  cfg.endpoint = "s3.localhost:" + std::to_string(peer.port());
  cfg.virtual_hosted = true;
  S3Client vhost(cfg);
  ListPage page;
  S3Outcome out = vhost.ListObjects("bkt", "", "", 7, &page);
  got = peer.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Header("host"), "bkt.s3.localhost:" + std::to_string(peer.port()));
  EXPECT_EQ(got[1].target, "/?encoding-type=url&max-keys=7&prefix=")
      << "an empty prefix is sent, an empty marker is not";
  EXPECT_FALSE(out.ok) << "an empty body is no listing";
  EXPECT_EQ(out.error.name, "BadReply");
}

TEST(S3ClientTest, HeadObjectReadsSizeEtagTimeAndMetadata) {
  ScriptedHttpPeer peer([](const HttpPeerRequest&) {
    return HttpPeerAction::Reply(200, std::string(1234, 'z'),
                                 {{"ETag", "\"abc\""},
                                  {"Last-Modified", "Wed, 12 Oct 2009 17:50:30 GMT"},
                                  {"x-amz-meta-orvu-old-etag-eid", "old1-E1"}});
  });
  S3Client client(PlainConfig(peer.endpoint()));
  ObjectHead head;
  ASSERT_TRUE(client.HeadObject("bkt", "k", &head).ok);
  EXPECT_EQ(head.size, 1234u);
  EXPECT_EQ(head.etag, "\"abc\"");
  EXPECT_EQ(head.mtime_ms, 1255369830000);
  EXPECT_EQ(head.old_etag_eid, "old1-E1");
}

TEST(S3XmlTest, HostileDocumentsAreRefusedOrInert) {
  ListPage page;
  std::string why;
  // An external entity is neither fetched nor expanded.
  std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<ListBucketResult><Contents><Key>&x;</Key><Size>1</Size></Contents></ListBucketResult>";
  if (ParseListPage(xxe, &page, &why)) {
    ASSERT_EQ(page.contents.size(), 1u);
    EXPECT_EQ(page.contents[0].key, "");
  }
  struct Bad {
    const char* doc;
  } bad[] = {
      {""},
      {"<ListBucketResult><Contents><Key>a</Key>"},
      {"<Other/>"},
      {"<ListBucketResult><Contents><Key>a</Key><Size>18446744073709551616</Size></Contents></ListBucketResult>"},
      {"<ListBucketResult><Contents><Key>a</Key><Size>-1</Size></Contents></ListBucketResult>"},
      {"<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>"},
      {"<ListBucketResult><IsTruncated>yes</IsTruncated></ListBucketResult>"},
      {"<ListBucketResult><Contents><Key>a</Key><LastModified>2009-13-12T17:50:30Z</LastModified></Contents>"
       "</ListBucketResult>"},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseListPage(b.doc, &page, &why)) << b.doc;

  ASSERT_TRUE(ParseListPage(
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a&amp;b</Key><Size>18446744073709551615</Size>"
      "<LastModified>2009-10-12T17:50:30.5Z</LastModified><ETag>\"e\"</ETag></Contents></ListBucketResult>",
      &page, &why))
      << why;
  ASSERT_EQ(page.contents.size(), 1u);
  EXPECT_EQ(page.contents[0].key, "a&b");
  EXPECT_EQ(page.contents[0].size, UINT64_MAX);
  EXPECT_EQ(page.contents[0].mtime_ms, 1255369830500);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.next_marker, "");
  XmlError e;
  EXPECT_FALSE(ParseErrorXml("<Error><Message>m</Message></Error>", &e)) << "an error without a code";
}

// Keys of a URL-encoded listing are decoded (a control byte, a space, a '+', a '%'), those of a
// server that ignored the request's encoding-type are taken as they are; a broken escape refuses
// the page.
TEST(S3XmlTest, UrlEncodedKeysAreDecodedOnlyWhereTheReplySaysSo) {
  struct Case {
    const char* encoding;  // the reply's EncodingType, or none
    const char* key;
    const char* next;
    bool ok;
    const char* want_key;
    const char* want_next;
  } cases[] = {
      {"url", "ctl%01key", "a%2Bb+c", true, "ctl\x01key", "a+b c"},
      {"url", "100%25", "", true, "100%", ""},
      {nullptr, "100%25+x", "m%41", true, "100%25+x", "m%41"},
      {"url", "bad%4", "", false, "", ""},
      {"url", "bad%zz", "", false, "", ""},
      {"url", "ok", "bad%", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string doc = "<ListBucketResult>";
    if (c.encoding != nullptr) doc += std::string("<EncodingType>") + c.encoding + "</EncodingType>";
    doc += std::string("<Contents><Key>") + c.key + "</Key><Size>1</Size></Contents>";
    if (c.next[0] != '\0') doc += std::string("<NextMarker>") + c.next + "</NextMarker>";
    doc += "</ListBucketResult>";
    ListPage page;
    std::string why;
    ASSERT_EQ(ParseListPage(doc, &page, &why), c.ok) << doc << " " << why;
    if (!c.ok) continue;
    ASSERT_EQ(page.contents.size(), 1u);
    EXPECT_EQ(page.contents[0].key, c.want_key) << doc;
    EXPECT_EQ(page.next_marker, c.want_next) << doc;
  }
}

}  // namespace
}  // namespace s3http

namespace s3http {
namespace {

// More callers than connections wait for a free one; none is lost and the cap holds.
TEST(HttpConnectionsTest, ConnectionCapHoldsUnderLoad) {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  testpeers::ScriptedHttpPeer peer([&](const testpeers::HttpPeerRequest&) {
    int now = ++in_flight;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --in_flight;
    return testpeers::HttpPeerAction::Reply(200);
  });
  S3ClientConfig cfg = PlainConfig(peer.endpoint());
  cfg.http.max_connections = 2;
  cfg.http.request_timeout_ms = 5000;
  S3Client client(cfg);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2; i++) ok += client.HeadBucket("bkt").ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(peer.received().back().conn, 2u) << "connections are reused, not opened per request";
}

}  // namespace
}  // namespace s3http
