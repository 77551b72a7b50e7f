// Parsers of the XML bodies an S3 service sends: error bodies and object listing pages. Input is
// hostile: malformed documents are refused, entities are not expanded, nothing is fetched, and
// numbers are range-checked. The caller bounds the body size before parsing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace s3http {

struct XmlError {
  std::string code;     // e.g. "NoSuchKey"
  std::string message;
};

struct ListedObject {
  std::string key;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  std::string etag;  // as sent, quotes included
};

struct ListPage {
  std::vector<ListedObject> contents;
  bool truncated = false;
  std::string next_marker;  // empty when the reply has none
};

// An <Error> document; false when the body is not one.
bool ParseErrorXml(std::string_view body, XmlError* out);
// The text of the first child `field` of a document whose root is `root_name`; false when the
// body is not such a document or lacks the field.
bool ParseResultField(std::string_view body, const char* root_name, const char* field, std::string* out);
// Text escaped for an XML element or attribute.
std::string XmlEscape(std::string_view text);
// A <ListBucketResult> document; false with a reason in *why when it is not a well-formed one.
bool ParseListPage(std::string_view body, ListPage* out, std::string* why);

// "2009-10-12T17:50:30.000Z" and "Wed, 12 Oct 2009 17:50:30 GMT" as ms since the epoch; false when malformed.
bool ParseIsoTimeMs(std::string_view text, int64_t* ms);
bool ParseHttpDateMs(std::string_view text, int64_t* ms);
// A decimal u64 with nothing around it; false on any other character or overflow.
bool ParseU64(std::string_view text, uint64_t* out);

}  // namespace s3http

namespace s3http {
// libxml2's process-wide start and stop.
void XmlInit();
void XmlCleanup();
}  // namespace s3http
