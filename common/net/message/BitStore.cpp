#include "common/net/message/BitStore.h"

#include <algorithm>

#include "common/net/message/Decoder.h"
#include "common/net/message/Encoder.h"

BitStore& BitStore::operator=(const BitStore& other) {
  if (this == &other) return *this;
  if (num_words() != other.num_words()) {
    higher_bits_.reset();
    if (other.num_words() > 1) higher_bits_ = std::make_unique<uint32_t[]>(other.num_words() - 1);
  }
  num_bits_ = other.num_bits_;
  lower_bits_ = other.lower_bits_;
  if (num_words() > 1) std::copy_n(other.higher_bits_.get(), num_words() - 1, higher_bits_.get());
  return *this;
}

bool BitStore::operator==(const BitStore& other) const {
  if (num_bits_ != other.num_bits_ || lower_bits_ != other.lower_bits_) return false;
  if (num_words() <= 1) return true;
  return std::equal(higher_bits_.get(), higher_bits_.get() + num_words() - 1, other.higher_bits_.get());
}

bool BitStore::SetSize(unsigned bits) {
  if (bits > kMaxBits) return false;
  unsigned words = WordCount(bits);
  if (words != num_words()) {
    higher_bits_.reset();
    if (words > 1) higher_bits_ = std::make_unique<uint32_t[]>(words - 1);
  }
  num_bits_ = words * 32;
  return true;
}

void BitStore::ClearBits() {
  lower_bits_ = 0;
  if (num_words() > 1) std::fill_n(higher_bits_.get(), num_words() - 1, 0u);
}

void BitStore::SetBit(unsigned bit, bool value) {
  if (bit >= num_bits_) return;
  uint32_t& word = bit < 32 ? lower_bits_ : higher_bits_[bit / 32 - 1];
  uint32_t mask = 1u << (bit % 32);
  word = value ? (word | mask) : (word & ~mask);
}

bool BitStore::GetBit(unsigned bit) const {
  if (bit >= num_bits_) return false;
  uint32_t word = bit < 32 ? lower_bits_ : higher_bits_[bit / 32 - 1];
  return (word >> (bit % 32)) & 1u;
}

void BitStore::FreeHigherBits() {
  higher_bits_.reset();
  num_bits_ = 32;
}

void BitStore::Encode(Encoder& enc) const {
  unsigned words = num_words();
  enc.Put<uint32_t>(num_bits_);
  enc.Put<uint32_t>(0);
  enc.Put<uint32_t>(lower_bits_);
  for (unsigned i = 0; i + 1 < words; ++i) enc.Put<uint32_t>(higher_bits_[i]);
  if (words % 2 == 1) enc.Put<uint32_t>(0);
}

void BitStore::Encode(Decoder& dec) {
  uint32_t count = 0;
  uint32_t reserved = 0;
  uint32_t first = 0;
  dec.Get(count);
  dec.Get(reserved);
  dec.Get(first);
  lower_bits_ = first;
  unsigned words = WordCount(count);
  // The announced words (and the pad) must be in the input before anything is allocated.
  uint64_t needed = (static_cast<uint64_t>(words) - 1) * 4 + (words % 2 == 1 ? 4 : 0);
  if (needed > dec.Remaining() || !SetSize(count)) {
    dec.Fail();
    return;
  }
  for (unsigned i = 0; i + 1 < words; ++i) {
    uint32_t w = 0;
    dec.Get(w);
    higher_bits_[i] = w;
  }
  if (words % 2 == 1) dec.Skip(4);
}
