// A slash-separated path held in normal form (no "//", no trailing "/"; "/" alone becomes the
// empty path) together with the index of every separator. A value type: copy it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Path {
 public:
  Path() = default;
  Path(std::string text);  // NOLINT(google-explicit-constructor): paths are built from texts everywhere
  Path(const char* text) : Path(std::string(text ? text : "")) {}  // NOLINT

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  bool IsAbsolute() const { return !text_.empty() && text_[0] == '/'; }
  const std::vector<uint64_t>& SlashPositions() const { return slashes_; }

  // Number of elements: 0 for the empty path, else the separators, plus one for a relative path.
  size_t size() const;
  // Element i; throws std::out_of_range "Path element index out of range." past the end.
  std::string operator[](size_t i) const;
  std::vector<std::string> Elements() const;

  // Last element (the whole text when there is no separator).
  std::string back() const;
  // All elements but the last; the empty path when there is no separator.
  Path dirname() const;

  // Appends "/" and a relative name; an empty name changes nothing. A name that begins with "/"
  // throws std::invalid_argument.
  Path& operator/=(const char* name);
  Path& operator/=(const std::string& name) { return *this /= name.c_str(); }
  Path& operator/=(const Path& other) { return *this /= other.str().c_str(); }

  // For callers that edit the text in place; they must call UpdateSlashPositions afterwards.
  std::string& MutableStr() { return text_; }
  // Normalises the text again and records the separators anew.
  void UpdateSlashPositions();

  bool operator==(const Path& other) const { return text_ == other.text_; }
  bool operator!=(const Path& other) const { return text_ != other.text_; }

 private:
  std::string text_;
  std::vector<uint64_t> slashes_;
};

// Joins with one "/"; an empty left side gives the right side unchanged. An absolute right side
// after a non-empty left side throws std::invalid_argument.
Path operator/(const Path& left, const Path& right);
