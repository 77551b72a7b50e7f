/*
 * Picks members for new objects out of prioritised id sets and renders those sets and their limits
 * as lists and text. Both ChooseOsds overloads end in ChooseFrom, one on the live layers under the
 * shared lock, the other on filtered copies without it. ChooseFrom goes through the layers in
 * order and hands each to the routine with or without preference, which appends to the caller's
 * vector. Random starts and picks come from Draw, whose state all choices share.
 */
#include "common/cluster/CapacityPoolsBase.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace {
// Takes the microsecond part alone, so the seed lies between 0 and 999999.
uint32_t ClockSeed() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_usec);
}

// Wraps from the last member to the first.
void Advance(const std::set<uint16_t>& layer, std::set<uint16_t>::const_iterator& it) {
  // The layer must not be empty: begin() would then equal end(), and stepping or reading it is
  // undefined.
  if (++it == layer.end()) it = layer.begin();
}
}  // namespace

CapacityPoolsBase::CapacityPoolsBase(bool dynamic_limits, const DynamicPoolLimits& space,
                                     const DynamicPoolLimits& inodes)
    : dynamic_limits_(dynamic_limits),
      space_limits_(space),
      inodes_limits_(inodes),
      layers_(kNumCapacityPoolTypes),
      seed_(ClockSeed()) {}

// rand_r needs a plain unsigned, so the state is copied out, stepped and stored back. Load and
// store are two separate atomic operations, which is enough because a lost step costs only some
// randomness.
uint32_t CapacityPoolsBase::Draw() {
  unsigned state = seed_.load(std::memory_order_relaxed);
  int r = rand_r(&state);
  seed_.store(state, std::memory_order_relaxed);
  return static_cast<uint32_t>(r);
}

// Cuts the layer, seen from a random start, into as many equal windows as members are wanted and
// takes one from each. With 10 members and count 3 the step is 3 and the windows are positions
// 0-2, 3-5 and 6-9. Picks within one call are distinct, but ids already in out are not looked at.
void CapacityPoolsBase::ChooseOssNodesNoPref(const std::set<uint16_t>& layer, uint32_t count,
                                             std::vector<uint16_t>* out) {
  const size_t size = layer.size();
  if (size == 0 || count == 0) return;
  const size_t take = std::min<size_t>(count, size);
  // At least 1, since take is no larger than size; no window can be empty.
  const size_t step = size / take;

  auto it = layer.begin();
  if (size > 1) {
    size_t shift = Draw() % size;
    for (size_t i = 0; i < shift; ++i) ++it;
  }
  // Windows are visited in ascending position, so one cursor walks the layer once.
  size_t pos = 0;
  for (size_t k = 0; k < take; ++k) {
    const size_t lo = k * step;
    // The last window also takes the remainder of the division, otherwise the members at the end
    // could not be picked from this start.
    const size_t hi = (k == take - 1) ? size - 1 : lo + step - 1;
    const size_t pick = lo + Draw() % (hi - lo + 1);
    // Picks rise strictly and stay below size, so the cursor makes less than one full turn and
    // meets no member twice, even when it wraps.
    for (; pos < pick; ++pos) Advance(layer, it);
    out->push_back(*it);
  }
}

void CapacityPoolsBase::ChooseOssNodesWithPref(const std::set<uint16_t>& layer, uint32_t count,
                                               const std::list<uint16_t>* preferred, bool relaxed,
                                               std::vector<uint16_t>* out,
                                               std::set<uint16_t>& chosen) {
  if (layer.empty()) return;
  // Capped by the layer's size, so a count larger than the layer simply ends with fewer members.
  size_t remaining = std::min<size_t>(count, layer.size());
  if (remaining == 0) return;

  if (preferred && !preferred->empty()) {
    const size_t n = preferred->size();
    auto start = preferred->begin();
    if (n > 1) {
      // Starting at a random entry spreads the load over the preferred members when the list is
      // longer than count.
      size_t shift = Draw() % n;
      for (size_t i = 0; i < shift; ++i) ++start;
    }
    auto it = start;
    for (size_t i = 0; i < n && remaining > 0; ++i) {
      // The layer test has to come first: an id of another layer would otherwise enter chosen and
      // be skipped when its own layer's turn comes. The insert also drops ids that the preferred
      // list names twice.
      if (layer.count(*it) && chosen.insert(*it).second) {
        out->push_back(*it);
        --remaining;
      }
      if (++it == preferred->end()) it = preferred->begin();
    }
  }

  if (!relaxed || remaining == 0) return;
  auto it = layer.begin();
  if (layer.size() > 1) {
    size_t shift = Draw() % layer.size();
    for (size_t i = 0; i < shift; ++i) ++it;
  }
  // One turn at most; members already in chosen are passed over without using up remaining.
  for (size_t i = 0; i < layer.size() && remaining > 0; ++i) {
    if (chosen.insert(*it).second) {
      out->push_back(*it);
      --remaining;
    }
    Advance(layer, it);
  }
}

// The lock is held for the whole choice because ChooseFrom works on references to the live layers.
void CapacityPoolsBase::ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred,
                                   std::vector<uint16_t>* out, uint32_t minimum) {
  std::shared_lock guard(lock_);
  ChooseFrom(layers_[static_cast<size_t>(CapacityPoolType::kNormal)],
             layers_[static_cast<size_t>(CapacityPoolType::kLow)],
             layers_[static_cast<size_t>(CapacityPoolType::kEmergency)], count, preferred, out, minimum);
}

void CapacityPoolsBase::ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred,
                                   std::vector<uint16_t>* out, uint32_t minimum, const Usable& usable) {
  std::set<uint16_t> normal, low, emergency;
  {
    // All three copies are made under one lock, so they show the same moment. Layers may change
    // before the choice is finished, and the result then reflects the older state.
    std::shared_lock guard(lock_);
    normal = layers_[static_cast<size_t>(CapacityPoolType::kNormal)];
    low = layers_[static_cast<size_t>(CapacityPoolType::kLow)];
    emergency = layers_[static_cast<size_t>(CapacityPoolType::kEmergency)];
  }
  // Filtered outside the lock: a group map holds its own lock while it updates these layers.
  for (std::set<uint16_t>* layer : {&normal, &low, &emergency}) {
    // usable runs for the members of all three layers, however small count is, so its cost grows
    // with the layers.
    std::erase_if(*layer, [&usable](uint16_t id) { return !usable(id); });
  }
  ChooseFrom(normal, low, emergency, count, preferred, out, minimum);
}

void CapacityPoolsBase::ChooseFrom(const std::set<uint16_t>& normal, const std::set<uint16_t>& low,
                                   const std::set<uint16_t>& emergency, uint32_t count,
                                   const std::list<uint16_t>* preferred, std::vector<uint16_t>* out,
                                   uint32_t minimum) {
  // Counted from what this call appends, so a caller's non-empty out cannot underflow the rest.
  const size_t base = out->size();
  auto got = [&] { return static_cast<uint32_t>(out->size() - base); };

  // Strict passes run first and may end short. With count 4 and preferred 5 (in Normal) and 9 (in
  // Low), out gains just these two. minimum is not read on this path.
  if (preferred && !preferred->empty()) {
    std::set<uint16_t> chosen;
    ChooseOssNodesWithPref(normal, count, preferred, false, out, chosen);
    if (got() == count) return;
    ChooseOssNodesWithPref(low, count - got(), preferred, false, out, chosen);
    if (got() == count) return;
    ChooseOssNodesWithPref(emergency, count - got(), preferred, false, out, chosen);
    // A strict pass that found any preferred member is not filled up with others.
    if (got() != 0) return;
    // Reached only when none of the three layers holds a preferred member. The same chosen set
    // goes through all three passes, so an id is not taken twice.
    ChooseOssNodesWithPref(normal, count, preferred, true, out, chosen);
    if (got() == count) return;
    ChooseOssNodesWithPref(low, count - got(), preferred, true, out, chosen);
    if (got() == count) return;
    ChooseOssNodesWithPref(emergency, count - got(), preferred, true, out, chosen);
    return;
  }

  if (!normal.empty()) {
    // Emergency is not used while Normal has members.
    ChooseOssNodesNoPref(normal, count, out);
    // Low fills what Normal lacks, and the result stands even if short: with count 4, two members
    // in Normal and one in Low, out gains three.
    if (got() == count || low.empty()) return;
    ChooseOssNodesNoPref(low, count - got(), out);
    return;
  }
  if (!low.empty()) {
    ChooseOssNodesNoPref(low, count - got(), out);
    if (got() == count) return;
  }
  // With count 4 and one member in Low, a minimum of 2 asks Emergency for three more, while a
  // minimum of 1 leaves the result at one.
  if (got() < minimum) ChooseOssNodesNoPref(emergency, count - got(), out);
}

bool CapacityPoolsBase::GetLayerAssignment(uint16_t id, CapacityPoolType* layer) const {
  std::shared_lock guard(lock_);
  *layer = CapacityPoolType::kEmergency;
  // Searched in ascending type order, so the first layer that holds the id decides.
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    if (layers_[type].count(id)) {
      *layer = static_cast<CapacityPoolType>(type);
      return true;
    }
  }
  return false;
}

std::vector<std::list<uint16_t>> CapacityPoolsBase::getPoolsAsLists() const {
  // Held over all four copies, so that a member moving between layers is not seen twice or missed.
  std::shared_lock guard(lock_);
  std::vector<std::list<uint16_t>> lists(kNumCapacityPoolTypes);
  for (uint32_t type = 0; type < kNumCapacityPoolTypes; ++type) {
    lists[type].assign(layers_[type].begin(), layers_[type].end());
  }
  return lists;
}

const char* CapacityPoolsBase::LayerTypeToStr(CapacityPoolType type) {
  switch (type) {
    case CapacityPoolType::kNormal: return "Normal";
    case CapacityPoolType::kLow: return "Low";
    case CapacityPoolType::kEmergency: return "Emergency";
    case CapacityPoolType::kAbnormal: return "Abnormal";
  }
  // Reached by values cast from outside the enum. The switch has no default, which lets compilers
  // warn when a new layer lacks a name.
  return "Unknown/Invalid";
}

std::string CapacityPoolsBase::LimitsStateStrUnlocked() const {
  std::string s;
  auto line = [&s](const char* label, uint64_t value) {
    s += label;
    s += std::to_string(value);
    s += '\n';
  };
  line(" lastRoundRobinOsd: ", last_round_robin_osd_);
  line(" lowSpace: ", space_limits_.low);
  line(" emergencySpace: ", space_limits_.emergency);
  line(" lowInodes: ", inodes_limits_.low);
  line(" emergencyInodes: ", inodes_limits_.emergency);
  s += " dynamicLimits: ";
  s += dynamic_limits_ ? "on\n" : "off\n";
  // The dynamic thresholds are printed only while the feature is on, so the number of lines in the
  // text varies.
  if (dynamic_limits_) {
    line("  normalSpaceSpreadThreshold: ", space_limits_.normal_spread_threshold);
    line("  lowSpaceSpreadThreshold: ", space_limits_.low_spread_threshold);
    line("  lowSpaceDynamicLimit: ", space_limits_.low_dynamic_limit);
    line("  emergencySpaceDynamicLimit: ", space_limits_.emergency_dynamic_limit);
    line("  normalInodesSpreadThreshold: ", inodes_limits_.normal_spread_threshold);
    line("  lowInodesSpreadThreshold: ", inodes_limits_.low_spread_threshold);
    line("  lowInodesDynamicLimit: ", inodes_limits_.low_dynamic_limit);
    line("  emergencyInodesDynamicLimit: ", inodes_limits_.emergency_dynamic_limit);
  }
  s += '\n';
  return s;
}
