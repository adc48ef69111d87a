/*
 * Keeps an in-memory inverted index from JSON property paths to the slots holding each value.
 * SlotSet stores slots either as a sorted array or as a bitmap and switches between them by
 * density; SlotBitmap is a bounded bitmap into which sets are OR-ed and then intersected, united
 * or subtracted. MetadataIndex walks each slot's properties into dotted paths up to max_depth and
 * records the slot in the PathIndex posting for the value's kind. A path whose distinct values
 * exceed max_distinct is killed and stays dead. Once max_paths is reached, new paths are refused
 * and overflow_ is set. build_metadata_index sorts entries by slot, indexes contiguous pieces in
 * parallel and joins them with absorb.
 */
#include "storage/meta_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/error.h"
#include "common/thread_pool.h"

namespace norvex::storage {

// --- SlotBitmap --------------------------------------------------------------------------------

std::size_t SlotBitmap::count() const {
  std::size_t n = 0;
  for (const std::uint64_t w : words_) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

void SlotBitmap::intersect(const SlotBitmap& other) {
  // Words past the end of `other` are cleared, since `other` has no bits there; bound_ is left
  // unchanged.
  const std::size_t common = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < common; ++i) words_[i] &= other.words_[i];
  std::fill(words_.begin() + static_cast<std::ptrdiff_t>(common), words_.end(), 0);
}

void SlotBitmap::unite(const SlotBitmap& other) {
  // Growing to the other's word count also takes its bound.
  if (other.words_.size() > words_.size()) {
    words_.resize(other.words_.size(), 0);
    bound_ = other.bound_;
  }
  for (std::size_t i = 0; i < other.words_.size(); ++i) words_[i] |= other.words_[i];
}

void SlotBitmap::subtract(const SlotBitmap& other) {
  // Words past the end of `other` are left as they are.
  const std::size_t common = std::min(words_.size(), other.words_.size());
  for (std::size_t i = 0; i < common; ++i) words_[i] &= ~other.words_[i];
}

// --- SlotSet -----------------------------------------------------------------------------------

namespace {

// A set goes dense when its array would take more than twice the bitmap's bytes, and back to
// an array when the array would take less than a quarter of them.
constexpr std::size_t kMinDense = 256;

// Words needed to hold bits 0..max_slot: 63 gives 1, and 64 gives 2.
std::size_t words_for(std::uint32_t max_slot) { return (std::size_t{max_slot} + 64) / 64; }

}  // namespace

bool SlotSet::insert(std::uint32_t s) {
  // Example: with count_ 1000 and a bitmap of 2000 words, only a slot whose word index exceeds
  // 5024 forces the switch. The slot is then inserted into the sorted array below, so the bitmap
  // never grows for it.
  if (dense_ && (s >> 6) >= bits_.size() && (s >> 6) > 4 * count_ + 1024) {
    to_sparse();  // a far slot would make the bitmap mostly empty
  }
  if (dense_) {
    const std::size_t w = s >> 6;
    // Growth is at least 25% per resize: a 100-word bitmap needing word 100 becomes 125 words.
    if (w >= bits_.size()) bits_.resize(std::max(w + 1, bits_.size() + bits_.size() / 4), 0);
    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
    if (bits_[w] & bit) return false;
    bits_[w] |= bit;
    ++count_;
    return true;
  }
  // Ascending inserts take the append fast path. Otherwise a binary search finds the place, and a
  // duplicate returns false without counting.
  if (sorted_.empty() || sorted_.back() < s) {
    sorted_.push_back(s);
  } else {
    const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), s);
    if (it != sorted_.end() && *it == s) return false;
    sorted_.insert(it, s);
  }
  ++count_;
  // Example: 300 slots with the highest at 4095 need 64 words, and 300 > 256, so the set goes
  // dense. The array's 1200 bytes exceed twice the bitmap's 512.
  if (count_ >= kMinDense && count_ > 4 * words_for(sorted_.back())) to_dense();
  return true;
}

bool SlotSet::erase(std::uint32_t s) {
  if (dense_) {
    const std::size_t w = s >> 6;
    if (w >= bits_.size()) return false;
    const std::uint64_t bit = std::uint64_t{1} << (s & 63);
    if (!(bits_[w] & bit)) return false;
    bits_[w] &= ~bit;
    --count_;
    // count_ < words/2 means an array of 4 * count_ bytes would take less than a quarter of the
    // bitmap's 8 * words bytes.
    if (count_ < bits_.size() / 2) to_sparse();
    return true;
  }
  const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), s);
  if (it == sorted_.end() || *it != s) return false;
  sorted_.erase(it);
  --count_;
  return true;
}

bool SlotSet::contains(std::uint32_t s) const {
  if (dense_) {
    const std::size_t w = s >> 6;
    return w < bits_.size() && (bits_[w] >> (s & 63) & 1u) != 0;
  }
  return std::binary_search(sorted_.begin(), sorted_.end(), s);
}

void SlotSet::add_to(SlotBitmap& out) const {
  if (!dense_) {
    for (const std::uint32_t s : sorted_) {
      // The array is sorted, so the first slot at or past out's bound ends the loop.
      if (s >= out.bound()) break;
      out.set(s);
    }
    return;
  }
  std::vector<std::uint64_t>& words = out.words();
  const std::size_t n = std::min(words.size(), bits_.size());
  for (std::size_t i = 0; i < n; ++i) words[i] |= bits_[i];
  // This runs only when the set's words reach out's last word. Example: bound 100 keeps bits 0..35
  // of word 1, that is slots 64..99.
  if (n == words.size() && n > 0 && out.bound() % 64 != 0) {
    words[n - 1] &= (std::uint64_t{1} << (out.bound() % 64)) - 1;  // nothing at or past bound
  }
}

void SlotSet::append(const SlotSet& later) {
  // Each slot goes through insert. When later's slots all exceed this set's, the array path
  // appends at the end.
  later.for_each([&](std::uint32_t s) { insert(s); });
}

void SlotSet::remap(const std::function<std::uint32_t(std::uint32_t)>& new_of) {
  std::vector<std::uint32_t> moved;
  moved.reserve(count_);
  bool ordered = true;
  // Example: 2→0, 5→kDropped and 9→1 give {0, 1}, which is already ordered, so no sort is needed.
  // Mappings that collide or reorder take the sort-and-unique path below.
  for_each([&](std::uint32_t s) {
    const std::uint32_t t = new_of(s);
    if (t == kDropped) return;
    ordered = ordered && (moved.empty() || moved.back() < t);
    moved.push_back(t);
  });
  if (!ordered) {
    std::sort(moved.begin(), moved.end());
    moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  }
  // The rebuilt set always starts as an array and goes dense by the same rule as insert.
  bits_.clear();
  bits_.shrink_to_fit();
  dense_ = false;
  sorted_ = std::move(moved);
  count_ = sorted_.size();
  if (count_ >= kMinDense && count_ > 4 * words_for(sorted_.back())) to_dense();
}

std::size_t SlotSet::memory_bytes() const {
  // Counts capacities, not sizes, so reserved but unused space is included.
  return sizeof(SlotSet) + sorted_.capacity() * sizeof(std::uint32_t) +
         bits_.capacity() * sizeof(std::uint64_t);
}

void SlotSet::to_dense() {
  // The bitmap is sized to the highest slot, which is the array's last element.
  bits_.assign(sorted_.empty() ? 0 : words_for(sorted_.back()), 0);
  for (const std::uint32_t s : sorted_) bits_[s >> 6] |= std::uint64_t{1} << (s & 63);
  sorted_.clear();
  sorted_.shrink_to_fit();
  dense_ = true;
}

void SlotSet::to_sparse() {
  std::vector<std::uint32_t> out;
  out.reserve(count_);
  for_each([&](std::uint32_t s) { out.push_back(s); });
  bits_.clear();
  bits_.shrink_to_fit();
  sorted_ = std::move(out);
  dense_ = false;
}

// --- NumberKey and PathIndex -------------------------------------------------------------------

NumberKey NumberKey::of(const Json& number) {
  NumberKey k;
  // order holds the value as a double. bits keeps the exact value for each form: the float's bit
  // pattern, the unsigned value, or the negative value's two's complement. So 9007199254740993 and
  // 9007199254740992 share an order but differ in bits.
  k.order = number.get<double>();
  const NumberForm form = number_form(number);
  k.form = static_cast<std::uint8_t>(form);
  switch (form) {
    case NumberForm::kFloat:
      k.bits = std::bit_cast<std::uint64_t>(k.order);
      break;
    case NumberForm::kNonNegative:
      k.bits = number.get<std::uint64_t>();
      break;
    case NumberForm::kNegative:
      k.bits = static_cast<std::uint64_t>(number.get<std::int64_t>());
      break;
  }
  return k;
}

std::size_t PathIndex::memory_bytes() const {
  // A tree node costs about four pointers beside its value.
  constexpr std::size_t kNode = 4 * sizeof(void*);
  std::size_t bytes = sizeof(PathIndex) + present.memory_bytes() + nulls.memory_bytes() +
                      trues.memory_bytes() + falses.memory_bytes() + long_strings.memory_bytes() +
                      other.memory_bytes();
  for (const auto& [key, set] : numbers) bytes += kNode + sizeof(key) + set.memory_bytes();
  for (const auto& [key, set] : strings) {
    // Keys longer than 15 bytes are charged their heap capacity; shorter keys are charged nothing
    // beyond the node.
    bytes += kNode + sizeof(key) + (key.size() > 15 ? key.capacity() : 0) + set.memory_bytes();
  }
  return bytes;
}

// --- MetadataIndex -----------------------------------------------------------------------------

namespace {

std::size_t segments(std::string_view path) {
  // "a.b.c" gives 3.
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '.')) + 1;
}

void kill(PathIndex& p) {
  // The postings are freed, but the path stays registered as dead. answers() then refuses it, and
  // record ignores it, so later adds never revive it.
  p = PathIndex{};
  p.dead = true;
}

template <typename Map, typename Key>
void change(Map& map, const Key& key, std::uint32_t slot, bool adding) {
  if (adding) {
    map[key].insert(slot);
    return;
  }
  // Removing leaves no empty set behind: an emptied value's key is erased.
  const auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(slot);
  if (it->second.empty()) map.erase(it);
}

void change(SlotSet& set, std::uint32_t slot, bool adding) {
  if (adding) {
    set.insert(slot);
  } else {
    set.erase(slot);
  }
}

}  // namespace

PathIndex* MetadataIndex::find_or_register(std::string_view path, bool adding) {
  // Removal never registers a path. Once a path is refused, overflow_ stays set and later new
  // paths are refused too.
  if (const auto it = paths_.find(path); it != paths_.end()) return it->second.get();
  if (!adding) return nullptr;
  if (overflow_ || paths_.size() >= limits_.max_paths) {
    overflow_ = true;
    return nullptr;
  }
  return paths_.emplace(std::string(path), std::make_unique<PathIndex>()).first->second.get();
}

void MetadataIndex::record(std::uint32_t slot, const Json& value, std::string_view path,
                           bool adding) {
  PathIndex* p = find_or_register(path, adding);
  // A null here means the path was refused or never registered, so nothing is recorded for it.
  if (p == nullptr || p->dead) return;
  change(p->present, slot, adding);
  switch (value.type()) {
    case Json::value_t::null:
      change(p->nulls, slot, adding);
      break;
    case Json::value_t::boolean:
      change(value.get<bool>() ? p->trues : p->falses, slot, adding);
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // NaN has no order, so it goes with the unordered kinds rather than into numbers.
      if (value.is_number_float() && std::isnan(value.get<double>())) {
        change(p->other, slot, adding);
      } else {
        change(p->numbers, NumberKey::of(value), slot, adding);
      }
      break;
    case Json::value_t::string: {
      const std::string& s = value.get_ref<const std::string&>();
      // Strings longer than max_string_bytes share one posting; shorter ones are keyed by their
      // exact text.
      if (s.size() > limits_.max_string_bytes) {
        change(p->long_strings, slot, adding);
      } else if (adding) {
        p->strings[s].insert(slot);
      } else if (const auto it = p->strings.find(s); it != p->strings.end()) {
        it->second.erase(slot);
        if (it->second.empty()) p->strings.erase(it);
      }
      break;
    }
    default:
      change(p->other, slot, adding);
      break;
  }
  // The distinct-value check runs only on adding, since removing cannot raise the count.
  if (adding && p->distinct() > limits_.max_distinct) kill(*p);
}

void MetadataIndex::walk(std::uint32_t slot, const Json& value, std::string& path,
                         std::size_t depth, bool adding) {
  // Every level is recorded: an object at "a" lands in `other`, and its members go under "a.b" and
  // so on. Top-level keys start at depth 1, so paths have at most max_depth segments, matching
  // answers().
  record(slot, value, path, adding);
  if (!value.is_object() || depth >= limits_.max_depth) return;
  const std::size_t base = path.size();
  for (const auto& [key, child] : value.items()) {
    // A key containing '.' would make a dotted path ambiguous, so it is skipped.
    if (key.find('.') != std::string::npos) continue;  // no path reaches it
    path.resize(base);
    path += '.';
    path += key;
    walk(slot, child, path, depth + 1, adding);
  }
  path.resize(base);
}

void MetadataIndex::add(std::uint32_t slot, const PropertyMap& properties) {
  entries_.insert(slot);
  // slot_bound_ is one past the highest slot ever added.
  slot_bound_ = std::max<std::size_t>(slot_bound_, std::size_t{slot} + 1);
  std::string path;
  for (const auto& [key, value] : properties) {
    if (key.find('.') != std::string::npos) continue;
    path = key;
    walk(slot, value, path, 1, true);
  }
}

void MetadataIndex::remove(std::uint32_t slot, const PropertyMap& properties) {
  // The same properties that were added must be passed, or their postings stay behind. slot_bound_
  // is not lowered here.
  entries_.erase(slot);
  std::string path;
  for (const auto& [key, value] : properties) {
    if (key.find('.') != std::string::npos) continue;
    path = key;
    walk(slot, value, path, 1, false);
  }
}

void MetadataIndex::remap(const std::function<std::uint32_t(std::uint32_t)>& new_of) {
  const auto each = [&](SlotSet& s) { s.remap(new_of); };
  each(entries_);
  for (auto& [name, p] : paths_) {
    // Dead paths hold no postings, so there is nothing to renumber.
    if (p->dead) continue;
    for (SlotSet* s :
         {&p->present, &p->nulls, &p->trues, &p->falses, &p->long_strings, &p->other}) {
      each(*s);
    }
    for (auto it = p->numbers.begin(); it != p->numbers.end();) {
      each(it->second);
      it = it->second.empty() ? p->numbers.erase(it) : std::next(it);
    }
    for (auto it = p->strings.begin(); it != p->strings.end();) {
      each(it->second);
      it = it->second.empty() ? p->strings.erase(it) : std::next(it);
    }
  }
  slot_bound_ = 0;
  // Recomputed as one past the last slot entries_ visits.
  entries_.for_each([&](std::uint32_t s) { slot_bound_ = std::size_t{s} + 1; });
}

// The limits survive clearing.
void MetadataIndex::clear() { *this = MetadataIndex(limits_); }

bool MetadataIndex::answers(std::string_view path) const {
  // A path not registered while no path was ever refused has no value in any slot, so an empty
  // answer for it is exact. After an overflow, such a path may have been dropped, so it is
  // refused.
  if (segments(path) > limits_.max_depth) return false;
  if (const auto it = paths_.find(path); it != paths_.end()) return !it->second->dead;
  return !overflow_;
}

const PathIndex* MetadataIndex::path_index(std::string_view path) const {
  const auto it = paths_.find(path);
  return it == paths_.end() ? nullptr : it->second.get();
}

std::size_t MetadataIndex::indexed_paths() const {
  std::size_t n = 0;
  for (const auto& [name, p] : paths_) n += p->dead ? 0 : 1;
  return n;
}

std::size_t MetadataIndex::memory_bytes() const {
  std::size_t bytes = sizeof(MetadataIndex) + entries_.memory_bytes();
  for (const auto& [name, p] : paths_) bytes += name.capacity() + p->memory_bytes();
  return bytes;
}

void MetadataIndex::absorb(MetadataIndex&& later) {
  // later's paths are merged into this index's one by one, under this index's limits.
  entries_.append(later.entries_);
  slot_bound_ = std::max(slot_bound_, later.slot_bound_);
  for (auto& [name, lp] : later.paths_) {
    const auto it = paths_.find(name);
    if (it == paths_.end()) {
      // A path new to this index is refused once max_paths is reached, exactly as in
      // find_or_register.
      if (overflow_ || paths_.size() >= limits_.max_paths) {
        overflow_ = true;
        continue;
      }
      if (!lp->dead && lp->distinct() > limits_.max_distinct) kill(*lp);
      paths_.emplace(name, std::move(lp));
      continue;
    }
    PathIndex& p = *it->second;
    if (p.dead) continue;
    // Dead on either side wins: a path killed in any piece is killed in the join.
    if (lp->dead) {
      kill(p);
      continue;
    }
    p.present.append(lp->present);
    p.nulls.append(lp->nulls);
    p.trues.append(lp->trues);
    p.falses.append(lp->falses);
    p.long_strings.append(lp->long_strings);
    p.other.append(lp->other);
    for (const auto& [key, set] : lp->numbers) p.numbers[key].append(set);
    for (const auto& [key, set] : lp->strings) p.strings[key].append(set);
    // The merged path is checked again, since two pieces each under max_distinct can exceed it
    // together.
    if (p.distinct() > limits_.max_distinct) kill(p);
  }
  // Overflow in any piece carries over to the whole index.
  overflow_ = overflow_ || later.overflow_;
}

namespace {

// Sorts the entries by slot. Slots are dense (compaction renumbers them), so placing each
// entry at its slot does it in linear time: a sort of a million entries took longer than
// indexing them. Sparse or repeated slots take the sort.
void order_by_slot(std::vector<std::pair<std::uint32_t, const PropertyMap*>>& entries) {
  const auto sort = [&] {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  };
  std::uint32_t max_slot = 0;
  for (const auto& entry : entries) max_slot = std::max(max_slot, entry.first);
  const std::size_t bound = std::size_t{max_slot} + 1;
  // Example: 1000 entries with a slot of 10,000 give bound 10,001 > 5024, so the entries are
  // sorted instead.
  if (bound > 4 * entries.size() + 1024) return sort();
  std::vector<const PropertyMap*> at(bound, nullptr);
  for (const auto& [slot, properties] : entries) {
    // A repeated slot falls back to the sort. Nothing has been written back to entries yet, so
    // they are still intact.
    if (at[slot] != nullptr) return sort();
    at[slot] = properties;
  }
  std::size_t k = 0;
  for (std::size_t slot = 0; slot < bound; ++slot) {
    if (at[slot] != nullptr) entries[k++] = {static_cast<std::uint32_t>(slot), at[slot]};
  }
}

}  // namespace

MetadataIndex build_metadata_index(
    std::vector<std::pair<std::uint32_t, const PropertyMap*>> entries, MetadataIndexLimits limits) {
  order_by_slot(entries);
  // Contiguous slot ranges indexed apart, then joined in order: every posting stays sorted.
  constexpr std::size_t kMinPiece = 8192;
  // Example: 100,000 entries on 8 threads give min(8, 12) = 8 pieces; 20,000 entries give 2
  // pieces.
  const std::size_t pieces =
      std::max<std::size_t>(1, std::min(parallel_threads(), entries.size() / kMinPiece));
  if (pieces == 1) {
    MetadataIndex index(limits);
    for (const auto& [slot, properties] : entries) index.add(slot, *properties);
    return index;
  }
  // A piece registers every path it meets: which ones the whole index keeps is decided when
  // they are joined, where a path that came too late is refused for every piece alike.
  MetadataIndexLimits piece_limits = limits;
  // With no path limit, a piece never sets overflow_ itself. The limit is applied only in absorb,
  // below.
  piece_limits.max_paths = std::numeric_limits<std::size_t>::max();
  std::vector<MetadataIndex> parts;
  parts.reserve(pieces);
  for (std::size_t p = 0; p < pieces; ++p) parts.emplace_back(piece_limits);
  parallel_for(pieces, 1, [&](std::size_t p) {
    // Example: 20,000 entries in 2 pieces give [0, 10000) and [10000, 20000).
    const std::size_t begin = entries.size() * p / pieces;
    const std::size_t end = entries.size() * (p + 1) / pieces;
    for (std::size_t i = begin; i < end; ++i) parts[p].add(entries[i].first, *entries[i].second);
  });
  MetadataIndex index(limits);
  // Pieces are joined in ascending slot order, so each append extends the postings at their end.
  for (MetadataIndex& part : parts) index.absorb(std::move(part));
  return index;
}

}  // namespace norvex::storage
