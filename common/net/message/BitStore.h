// A growable set of numbered bits (the feature bits a node announces). The first 32 bits live in
// the object, higher ones in an owned array. A bit at or beyond the bit count reads as clear.
// No lock of its own: the node record that holds one guards it.
//
// Wire form: u32 bit count, u32 reserved (0), u32 first word, then the further words lowest
// first, then one zero u32 when the word count is odd, so the words always fill a multiple of
// 8 bytes (a 32-bit set takes 16 bytes).
#pragma once

#include <cstdint>
#include <memory>

class Encoder;
class Decoder;

class BitStore {
 public:
  BitStore() = default;
  BitStore(const BitStore& other) { *this = other; }
  BitStore& operator=(const BitStore& other);
  bool operator==(const BitStore& other) const;

  unsigned num_bits() const { return num_bits_; }
  // The largest bit count a set can hold: the next multiple of 32 would not fit the count.
  static constexpr unsigned kMaxBits = 0xFFFFFFE0u;

  // Holds max(1, ceil(bits / 32)) words afterwards. A changed word count leaves the higher words
  // undefined: clear the set after resizing. False, and nothing changed, for bits above kMaxBits.
  bool SetSize(unsigned bits);
  void ClearBits();
  // Out-of-range bits are ignored.
  void SetBit(unsigned bit, bool value);
  bool GetBit(unsigned bit) const;
  void FreeHigherBits();

  void Encode(Encoder& enc) const;
  // The caller tests the decoder at the end; a bit count that the remaining input cannot hold
  // fails the decoder without resizing the set.
  void Encode(Decoder& dec);

 private:
  static unsigned WordCount(unsigned bits) {
    unsigned w = static_cast<unsigned>((static_cast<uint64_t>(bits) + 31) / 32);
    return w == 0 ? 1 : w;
  }
  unsigned num_words() const { return WordCount(num_bits_); }

  unsigned num_bits_ = 32;
  uint32_t lower_bits_ = 0;
  std::unique_ptr<uint32_t[]> higher_bits_;
};

// Lets a feature set sit in a field list like any record.
inline Encoder& operator%(Encoder& enc, const BitStore& b) {
  b.Encode(enc);
  return enc;
}
inline Decoder& operator%(Decoder& dec, BitStore& b) {
  b.Encode(dec);
  return dec;
}
