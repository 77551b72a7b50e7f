/*
 * Rewrites a path text in place to its normal form and records where each separator sits, so that
 * element access, back and dirname cut substrings by index without scanning again. A change of the
 * text has to be followed by UpdateSlashPositions, because the recorded positions index the
 * current text.
 */
#include "common/toolkit/Path.h"

#include <stdexcept>

Path::Path(std::string text) : text_(std::move(text)) { UpdateSlashPositions(); }

void Path::UpdateSlashPositions() {
  slashes_.clear();
  const size_t len = text_.size();
  size_t w = 0;
  size_t r = 0;
  // The write index w never passes the read index r, so one buffer serves both. "a//b/" becomes
  // "a/b/" with separators 1 and 3; the step after the loop then drops the last one.
  while (r < len) {
    char c = text_[r];
    text_[w] = c;
    if (c == '/') {
      slashes_.push_back(w);
      while (r < len && text_[r] == '/') ++r;
    } else {
      ++r;
    }
    ++w;
  }
  if (len > 0 && text_[w - 1] == '/') {
    text_.resize(w - 1);
    slashes_.pop_back();
  } else {
    text_.resize(w);
  }
}

size_t Path::size() const {
  if (text_.empty()) return 0;
  return slashes_.size() + (IsAbsolute() ? 0 : 1);
}

std::string Path::operator[](size_t i) const {
  if (i >= size()) throw std::out_of_range("Path element index out of range.");
  // An absolute path's element i follows separator i; a relative path's follows separator i - 1.
  size_t begin;
  size_t endSep;
  // "/a/b" has separators 0 and 2: element 1 runs from 3 to the end of the text, "b".
  if (IsAbsolute()) {
    begin = slashes_[i] + 1;
    endSep = i + 1;
  } else {
    begin = i == 0 ? 0 : slashes_[i - 1] + 1;
    endSep = i;
  }
  size_t end = endSep < slashes_.size() ? slashes_[endSep] : text_.size();
  return text_.substr(begin, end - begin);
}

std::vector<std::string> Path::Elements() const {
  std::vector<std::string> out;
  size_t n = size();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back((*this)[i]);
  return out;
}

std::string Path::back() const {
  if (slashes_.empty()) return text_;
  return text_.substr(slashes_.back() + 1);
}

Path Path::dirname() const {
  if (slashes_.empty()) return Path();
  // For "/a" the only separator is at 0, so the result is the empty path.
  return Path(text_.substr(0, slashes_.back()));
}

Path& Path::operator/=(const char* name) {
  if (!name || !*name) return *this;
  if (name[0] == '/') {
    throw std::invalid_argument("Can't concatenate absolute path; Base: " + text_ + " Concatenated path: " +
                                name + ".");
  }
  if (!text_.empty()) text_ += '/';
  text_ += name;
  // Normalising the whole text keeps the invariant even for names with "//" or a trailing "/".
  UpdateSlashPositions();
  return *this;
}

Path operator/(const Path& left, const Path& right) {
  if (left.empty()) return right;
  Path out(left);
  out /= right.str();
  return out;
}
