// Feeds arbitrary bytes, as a hostile or broken S3 service could send them, to the readers of
// its replies: listing pages, error documents, times and sizes, and the error table over a
// reply with that body. Whatever is accepted must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mds/tiering/s3io/http/S3Client.h"
#include "mds/tiering/s3io/http/S3Xml.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  s3http::ListPage page;
  std::string why;
  if (s3http::ParseListPage(text, &page, &why)) {
    Check(page.contents.size() <= size);
  } else {
    Check(!why.empty());
  }
  s3http::XmlError err;
  if (s3http::ParseErrorXml(text, &err)) Check(!err.code.empty());
  int64_t ms = 0;
  s3http::ParseIsoTimeMs(text, &ms);
  s3http::ParseHttpDateMs(text, &ms);
  uint64_t n = 0;
  if (s3http::ParseU64(text, &n)) Check(size > 0 && size <= 20);

  s3http::HttpResponse resp;
  resp.status = size > 0 ? 400 + data[0] % 200 : 500;
  resp.body.assign(text);
  s3http::S3ErrorInfo info = s3http::ClassifyFailure(resp);
  Check(!info.name.empty());
  Check(info.retryable == (resp.status >= 500 || info.kind == 13 || info.kind == 19 || info.kind == 24));
  return 0;
}
