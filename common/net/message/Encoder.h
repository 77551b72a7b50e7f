// Write cursor of every binary format. An Encoder does not own its buffer; the buffer must
// outlive it. A write that does not fit sets the capacity to 0 (the error flag) and still
// advances the position, so an Encoder without a buffer measures the encoded size, and a caller
// checks Ok() once after the whole writer ran. All integers are little-endian, unaligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

class Encoder {
 public:
  // Measuring encoder: no buffer, capacity 0.
  Encoder() = default;
  // A null buffer gives capacity 0 whatever cap says.
  Encoder(char* buf, uint32_t cap) : buf_(buf), capacity_(buf ? cap : 0) {}

  char* buffer() const { return buf_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t position() const { return position_; }
  // True when every write fitted; position() is then the encoded size.
  bool Ok() const { return capacity_ != 0 && position_ <= capacity_; }

  void PutBlock(const void* src, size_t n) {
    if (buf_ != nullptr && static_cast<uint64_t>(position_) + n <= capacity_) {
      if (n != 0) std::memcpy(buf_ + position_, src, n);
      position_ += static_cast<uint32_t>(n);
    } else {
      capacity_ = 0;
      Advance(n);
    }
  }

  // Appends n zero bytes.
  void Skip(unsigned n) {
    static constexpr char kZeros[8] = {};
    while (n > 0) {
      unsigned piece = n < sizeof(kZeros) ? n : static_cast<unsigned>(sizeof(kZeros));
      PutBlock(kZeros, piece);
      n -= piece;
    }
  }

  // Fixed-width integers, enums (in their underlying width) and bool (one byte).
  template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
  void Put(T value) {
    if constexpr (std::is_enum_v<T>) {
      Put(static_cast<std::underlying_type_t<T>>(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      Put(static_cast<uint8_t>(value ? 1 : 0));
    } else {
      using U = std::make_unsigned_t<T>;
      U v = static_cast<U>(value);
      unsigned char bytes[sizeof(T)];
      for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
      PutBlock(bytes, sizeof(T));
    }
  }

  // Overwrites 4 bytes at an earlier offset (used to fill in head words after the fact). Only
  // when those bytes had room: the caller checks that the head write itself fitted.
  void PatchU32(uint32_t offset, uint32_t value) {
    if (buf_ == nullptr || static_cast<uint64_t>(offset) + 4 > position_) return;
    for (int i = 0; i < 4; ++i) buf_[offset + i] = static_cast<char>(value >> (8 * i));
  }

  // Appends a counted collection: u32 total length (with kWithLength) and u32 count, then the
  // elements, each by its own operator%.
  template <bool kWithLength, class It>
  void PutCollection(It begin, It end);
  // Like PutCollection<true>, each element written by T::EncodeFmt(format, &elem, *this).
  template <bool kWithLength, class It, class F>
  void PutCollectionAs(It begin, It end, F format);

 private:
  // The position saturates instead of wrapping, so a measured size can never look small.
  void Advance(size_t n) {
    uint64_t p = static_cast<uint64_t>(position_) + n;
    position_ = p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(p);
  }

  char* buf_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
};
