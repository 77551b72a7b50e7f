// Read cursor of every binary format. A Decoder does not own its input; the input must outlive
// it and every string view taken from it. A read past the end sets the length to 0 (the error
// flag), leaves the destination unchanged and still advances the position; callers run the
// whole reader and test Good() once at the end. An empty input is in the error state at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

class Decoder {
 public:
  Decoder(const char* data, size_t len)
      : data_(data),
        length_(data == nullptr ? 0
                : len > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                             : static_cast<uint32_t>(len)) {}

  const char* data() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t position() const { return position_; }
  bool Good() const { return length_ != 0 && position_ <= length_; }
  // Bytes left to read; 0 once the decoder failed.
  uint32_t Remaining() const { return Good() ? length_ - position_ : 0; }
  // Puts the decoder into the error state (a check of a format failed).
  void Fail() { length_ = 0; }

  void GetBlock(void* dst, size_t n) { Take(dst, n); }

  // Consumes n bytes without looking at them (take rule without a copy).
  void Skip(size_t n) {
    if (static_cast<uint64_t>(position_) + n <= length_) {
      position_ += static_cast<uint32_t>(n);
    } else {
      length_ = 0;
      Advance(n);
    }
  }

  // Fixed-width integers, enums (in their underlying width) and bool (one byte, non-zero true).
  template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  void Get(T& value) {
    if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw = static_cast<std::underlying_type_t<T>>(value);
      Get(raw);
      value = static_cast<T>(raw);
    } else if constexpr (std::is_same_v<T, bool>) {
      uint8_t raw = value ? 1 : 0;
      Get(raw);
      value = raw != 0;
    } else {
      unsigned char bytes[sizeof(T)];
      if (!Take(bytes, sizeof(T))) return;
      using U = std::make_unsigned_t<T>;
      U v = 0;
      for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>(v | (static_cast<U>(bytes[i]) << (8 * i)));
      value = static_cast<T>(v);
    }
  }

  // Reads a collection in the form its field was written: with total length after
  // PutCollection<true>, count only after PutCollection<false>. The container is emptied first
  // and keeps the elements read before a failure.
  template <bool kWithLength, class C>
  void GetCollection(C& container);
  // Reads a collection written by PutCollectionAs<true>; elements by T::EncodeFmt(format, &e, *this).
  template <class C, class F>
  void GetCollectionAs(C& container, F format);
  // Reads a map written by PutCollection<false> over its pairs.
  template <class M>
  void GetMap(M& map);

 private:
  bool Take(void* dst, size_t n) {
    if (static_cast<uint64_t>(position_) + n <= length_) {
      if (n != 0) std::memcpy(dst, data_ + position_, n);
      position_ += static_cast<uint32_t>(n);
      return true;
    }
    length_ = 0;
    Advance(n);
    return false;
  }

  void Advance(size_t n) {
    uint64_t p = static_cast<uint64_t>(position_) + n;
    position_ = p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(p);
  }

  const char* data_;
  uint32_t length_;
  uint32_t position_ = 0;
};
