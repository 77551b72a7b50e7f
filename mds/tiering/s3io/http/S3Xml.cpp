/*
 * Reads the XML replies of S3 and the numbers and dates found in them or in headers, and escapes
 * text for XML that is sent. The reply parsers take the same path: ReadDoc builds a libxml2 tree,
 * Named checks the root element, and the root's children are picked by name and copied out with
 * Text. The public parsers write their result only on success, so a caller's value survives a
 * failed parse. Both date parsers check the fixed layout with Digits and finish in ToMs.
 */
#include "mds/tiering/s3io/http/S3Xml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

namespace s3http {

namespace {

// The tree owns its nodes and their strings, so pointers into it die with the Doc; Text copies
// what has to outlive it.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Doc ReadDoc(std::string_view body) {
  // xmlReadMemory takes the length as an int, so a larger body is refused before the cast could
  // change its value.
  if (body.empty() || body.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return nullptr;
  // No network, no entity expansion, no DTD loading, quiet.
  int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
  return Doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), "s3.xml", nullptr, opts));
}

// The type is tested first because other nodes, such as text, have names too. libxml2 keeps the
// namespace apart from the name, so the xmlns of a reply plays no part.
bool Named(const xmlNode* n, const char* name) {
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

// Joins the text and CDATA children, since a value may be split over several nodes. Nested
// elements are skipped, and an empty element gives "".
std::string Text(const xmlNode* n) {
  std::string out;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
      out += reinterpret_cast<const char*>(c->content);
    }
  }
  return out;
}

// Size, LastModified and ETag may be absent and then keep their defaults; a Key must be present.
// On failure obj may be half filled, so ParseListPage drops it.
bool ParseContents(const xmlNode* node, ListedObject* obj, std::string* why) {
  bool have_key = false;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (Named(c, "Key")) {
      obj->key = Text(c);
      have_key = true;
    } else if (Named(c, "Size")) {
      if (!ParseU64(Text(c), &obj->size)) {
        *why = "bad Size";
        return false;
      }
    } else if (Named(c, "LastModified")) {
      if (!ParseIsoTimeMs(Text(c), &obj->mtime_ms)) {
        *why = "bad LastModified";
        return false;
      }
    } else if (Named(c, "ETag")) {
      obj->etag = Text(c);
    }
  }
  if (!have_key) *why = "Contents without Key";
  return have_key;
}

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool ToMs(struct tm* tm, int ms, int64_t* out) {
  // Hours, minutes and seconds need no lower bound because Digits yields no negative number. A
  // month of -1 is how ParseHttpDateMs reports an unknown name. Second 60 is let through for leap
  // seconds.
  if (tm->tm_mon < 0 || tm->tm_mon > 11 || tm->tm_mday < 1 || tm->tm_mday > 31 || tm->tm_hour > 23 ||
      tm->tm_min > 59 || tm->tm_sec > 60) {
    return false;
  }
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  time_t t = timegm(tm);
  *out = static_cast<int64_t>(t) * 1000 + ms;
  return true;
}

}  // namespace

bool ParseU64(std::string_view text, uint64_t* out) {
  // The largest uint64_t, 18446744073709551615, has 20 digits.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 still fits, and 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseIsoTimeMs(std::string_view s, int64_t* ms) {
  struct tm tm {};
  int y, mo, d, h, mi, se, frac = 0;
  // The shortest form, "2009-10-12T17:50:30Z", has 20 characters; testing that first keeps the
  // fixed indexes, and s[19] below, within the text.
  if (s.size() < 20 || !Digits(s, 0, 4, &y) || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return false;
  }
  size_t pos = 19;
  if (s[pos] == '.') {
    pos++;
    size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Milliseconds are built from the left: ".12" gives 100 + 20 = 120. After three digits scale
      // is 0, so ".1239" gives 123 and further digits are cut off, not rounded.
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return false;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return false;
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return ToMs(&tm, frac, ms);
}

bool ParseHttpDateMs(std::string_view s, int64_t* ms) {
  // "Wed, 12 Oct 2009 17:50:30 GMT"
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  int d, y, h, mi, se;
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || !Digits(s, 5, 2, &d) || s[7] != ' ' || s[11] != ' ' ||
      !Digits(s, 12, 4, &y) || s[16] != ' ' || !Digits(s, 17, 2, &h) || s[19] != ':' || !Digits(s, 20, 2, &mi) ||
      s[22] != ':' || !Digits(s, 23, 2, &se) || s.substr(25) != " GMT") {
    return false;
  }
  int mon = -1;
  for (int i = 0; i < 12; i++) {
    if (s.substr(8, 3) == kMonths[i]) mon = i;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return ToMs(&tm, 0, ms);
}

bool ParseErrorXml(std::string_view body, XmlError* out) {
  Doc doc = ReadDoc(body);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !Named(root, "Error")) return false;
  XmlError e;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (Named(c, "Code")) e.code = Text(c);
    if (Named(c, "Message")) e.message = Text(c);
  }
  // Without a code there is nothing to classify by, so ClassifyFailure falls back to the status.
  if (e.code.empty()) return false;
  *out = std::move(e);
  return true;
}

bool ParseResultField(std::string_view body, const char* root_name, const char* field, std::string* out) {
  Doc doc = ReadDoc(body);
  if (!doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !Named(root, root_name)) return false;
  // The first match wins, and an empty element counts as found.
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (Named(c, field)) {
      *out = Text(c);
      return true;
    }
  }
  return false;
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A key of a listing asked with encoding-type=url: percent escapes, '+' for a space (a '+' of
// the key comes as %2B). False on a broken escape.
static bool UrlDecodeKey(const std::string& in, std::string* out) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Built apart from the input because ParseListPage passes the same string as in and out.
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      s.push_back(' ');
    } else if (in[i] != '%') {
      s.push_back(in[i]);
    } else {
      // Both hex digits must exist: "a%2" is refused, while "%2B" gives 2 * 16 + 11 = 43, a '+'.
      if (i + 2 >= in.size()) return false;
      const int hi = hex(in[i + 1]);
      const int lo = hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      s.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  *out = std::move(s);
  return true;
}

bool ParseListPage(std::string_view body, ListPage* out, std::string* why) {
  Doc doc = ReadDoc(body);
  if (!doc) {
    *why = "malformed XML";
    return false;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !Named(root, "ListBucketResult")) {
    *why = "not a ListBucketResult";
    return false;
  }
  ListPage page;
  bool encoded = false;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (Named(c, "Contents")) {
      ListedObject obj;
      if (!ParseContents(c, &obj, why)) return false;
      page.contents.push_back(std::move(obj));
    } else if (Named(c, "IsTruncated")) {
      std::string t = Text(c);
      // Anything else is refused rather than read as false, which would end a listing early and
      // hide the remaining keys.
      if (t != "true" && t != "false") {
        *why = "bad IsTruncated";
        return false;
      }
      page.truncated = t == "true";
    } else if (Named(c, "NextMarker")) {
      page.next_marker = Text(c);
    } else if (Named(c, "EncodingType")) {
      encoded = Text(c) == "url";
    }
  }
  // Keys come encoded only where the server says so (servers that ignore the request's
  // encoding-type send them as they are, and a '%' of those is the key's own).
  if (encoded) {
    // Decoding waits until all children are read, because EncodingType may come after the Contents
    // it applies to.
    for (ListedObject& obj : page.contents) {
      if (!UrlDecodeKey(obj.key, &obj.key)) {
        *why = "bad encoded Key";
        return false;
      }
    }
    if (!UrlDecodeKey(page.next_marker, &page.next_marker)) {
      *why = "bad encoded NextMarker";
      return false;
    }
  }
  *out = std::move(page);
  return true;
}

}  // namespace s3http

namespace s3http {
// Sets up the global state of libxml2; it belongs before the first parse, while a single thread is
// running.
void XmlInit() { xmlInitParser(); }
// Frees that global state for the whole process, so no thread may still be using libxml2.
void XmlCleanup() { xmlCleanupParser(); }
}  // namespace s3http
