// How a file's data is spread over storage targets: chunk size, storage pool, the target ids in
// stripe order and the target count a new file gets. One encoded block serves dentry and inode
// records, request payloads and saved outcomes. A pattern is a value with one owner; it has no
// lock of its own (the holding inode's lock guards it).
//
// Block (little-endian, no padding):
//    0 u32 length of the whole block, this field included (written afresh, never trusted)
//    4 u32 type (StripePatternType)   8 u32 chunk_size   12 u16 pool_id
//   14 u32 default_nr_osds, then the targets: u32 collection length (8 + 2 * count),
//      u32 count, count * u16 target id
//   EC only: u32 data_blocks, u32 aux_param, u32 block_size, u32 start_osd_index
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Encoder;
class Decoder;

enum class StripePatternType : uint32_t {
  kRaid0 = 1,
  kMirror = 2,
  kStandby = 3,
  kEC = 4,
};

// Flag word of the stored-data reader; bit 0 set when standby groups are in use.
using StripePatternFormat = uint32_t;
constexpr StripePatternFormat kStripePatternFormatStandby = 1;

class StripePattern {
 public:
  static constexpr uint32_t kHeaderLen = 14;

  virtual ~StripePattern() = default;

  // A new pattern of the same class, owned by the caller.
  virtual StripePattern* clone() const = 0;
  virtual uint32_t default_nr_osds() const { return default_nr_osds_; }
  virtual void set_default_nr_osds(unsigned n) { default_nr_osds_ = n; }
  // The fewest targets a new file of this kind may get.
  virtual uint32_t MinNrOsds() const = 0;
  virtual uint32_t AssignedNrOsds() const { return static_cast<uint32_t>(stripe_osd_ids_.size()); }
  // What file creation hands to the capacity pools' target choice.
  virtual uint32_t min_num_osds() const = 0;
  virtual const std::vector<uint16_t>& ImmutableStripeOsds() const { return stripe_osd_ids_; }
  virtual std::vector<uint16_t>& MutableStripeOsds() { return stripe_osd_ids_; }
  // Copies other's ids over ours when both lists have the same length; false otherwise.
  virtual bool UpdateStripeOsds(StripePattern* other);
  // The type-specific content of the block.
  virtual void EncodeContent(Encoder& enc) const;
  virtual void DecodeContent(Decoder& dec);
  // Same default count and same targets in the same order; other must be of this class.
  virtual bool IsEntryEquals(const StripePattern& other) const = 0;

  bool IsEntryEquals(const std::shared_ptr<StripePattern>& other) const { return other && IsEntryEquals(*other); }
  // Type, chunk size and pool, then IsEntryEquals. A missing pattern is unequal.
  bool IsStripeEntryEquals(const StripePattern& other) const;
  bool IsStripeEntryEquals(const std::shared_ptr<StripePattern>& other) const {
    return other && IsStripeEntryEquals(*other);
  }

  // One block as written, type taken as stored. A new pattern owned by the caller, or null with
  // the decoder failed.
  static StripePattern* Decode(Decoder& dec);
  // One block of stored data: with bit 0 of format every type but EC reads as Standby, without it a
  // stored Standby reads as Mirror.
  static StripePattern* DecodeFmt(StripePatternFormat format, Decoder& dec);

  // "Raid0", "Mirror", "Standby", "EC"; otherwise "Unknown:" and the value as signed decimal.
  static std::string TypeToStr(StripePatternType type);
  std::string TypeToStr() const { return TypeToStr(type_); }

  // A new pattern of the type with empty targets; null for a type without a class.
  static std::unique_ptr<StripePattern> Create(StripePatternType type, uint32_t chunkSize, uint16_t poolId,
                                               uint32_t defaultNrOsds = 0);

  StripePatternType type() const { return type_; }
  uint32_t chunk_size() const { return chunk_size_; }
  void set_chunk_size(uint32_t size) { chunk_size_ = size; }
  uint16_t pool_id() const { return pool_id_; }
  void set_pool_id(uint16_t id) { pool_id_ = id; }
  uint32_t length() const { return length_; }

 protected:
  StripePattern(StripePatternType type, uint32_t chunkSize, uint16_t poolId, uint32_t defaultNrOsds)
      : type_(type), chunk_size_(chunkSize), pool_id_(poolId), default_nr_osds_(defaultNrOsds) {}
  StripePattern(const StripePattern&) = default;
  StripePattern& operator=(const StripePattern&) = default;

  bool BaseEntryEquals(const StripePattern& other) const {
    return default_nr_osds_ == other.default_nr_osds_ && stripe_osd_ids_ == other.stripe_osd_ids_;
  }

 private:
  static StripePattern* DecodeBlock(Decoder& dec, bool mapType, StripePatternFormat format, uint32_t* badType);

  uint32_t length_ = 0;
  StripePatternType type_;
  uint32_t chunk_size_;
  uint16_t pool_id_;
  std::vector<uint16_t> stripe_osd_ids_;
  uint32_t default_nr_osds_;
};

// Appends the pattern block; in measuring mode only the position moves.
Encoder& operator%(Encoder& enc, const StripePattern& pattern);

class Raid0Pattern : public StripePattern {
 public:
  explicit Raid0Pattern(uint32_t chunkSize = 0, uint16_t poolId = 0, uint32_t defaultNrOsds = 0)
      : StripePattern(StripePatternType::kRaid0, chunkSize, poolId, defaultNrOsds) {}
  StripePattern* clone() const override { return new Raid0Pattern(*this); }
  uint32_t MinNrOsds() const override { return 1; }
  uint32_t min_num_osds() const override { return 1; }
  using StripePattern::IsEntryEquals;
  bool IsEntryEquals(const StripePattern& other) const override;
};

class MirrorPattern : public StripePattern {
 public:
  explicit MirrorPattern(uint32_t chunkSize = 0, uint16_t poolId = 0, uint32_t defaultNrOsds = 0)
      : StripePattern(StripePatternType::kMirror, chunkSize, poolId, defaultNrOsds) {}
  StripePattern* clone() const override { return new MirrorPattern(*this); }
  uint32_t MinNrOsds() const override { return 1; }
  uint32_t min_num_osds() const override { return 2; }
  using StripePattern::IsEntryEquals;
  bool IsEntryEquals(const StripePattern& other) const override;
};

class StandbyPattern : public StripePattern {
 public:
  explicit StandbyPattern(uint32_t chunkSize = 0, uint16_t poolId = 0, uint32_t defaultNrOsds = 0)
      : StripePattern(StripePatternType::kStandby, chunkSize, poolId, defaultNrOsds) {}
  StripePattern* clone() const override { return new StandbyPattern(*this); }
  uint32_t MinNrOsds() const override { return 1; }
  uint32_t min_num_osds() const override { return 2; }
  using StripePattern::IsEntryEquals;
  bool IsEntryEquals(const StripePattern& other) const override;
};

class ECPattern : public StripePattern {
 public:
  static constexpr uint32_t kDefaultBlockSize = 0x10000;

  explicit ECPattern(uint32_t chunkSize = 0, uint16_t poolId = 0, uint32_t defaultNrOsds = 0)
      : StripePattern(StripePatternType::kEC, chunkSize, poolId, defaultNrOsds) {}
  StripePattern* clone() const override { return new ECPattern(*this); }
  uint32_t MinNrOsds() const override { return 1; }
  uint32_t min_num_osds() const override { return 1; }
  void EncodeContent(Encoder& enc) const override;
  void DecodeContent(Decoder& dec) override;
  using StripePattern::IsEntryEquals;
  // The four EC members do not take part.
  bool IsEntryEquals(const StripePattern& other) const override;

  uint32_t data_blocks = 0;
  uint32_t aux_param = 0;  // stored, copied and passed on; never interpreted here
  uint32_t block_size = kDefaultBlockSize;
  uint32_t start_osd_index = 0;
};
