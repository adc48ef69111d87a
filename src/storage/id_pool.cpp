/*
 * Maps string ids to dense u32 slots. Each id is appended to one byte buffer, and per slot the
 * pool keeps its offset, length, FNV-1a hash and alive flag. An open-addressed table with linear
 * probing, holding only alive slots, finds a slot from its hash. insert and delete_by_id keep that
 * table in step with the alive flags. decode reads the per-slot arrays, counts ids that are not
 * valid UTF-8, and rebuilds the table through rebuild_lookup, since the stored lookup section is
 * only checked for shape. The free functions load the file from a directory or a backend, and save
 * it atomically before mirroring it.
 */
#include "storage/id_pool.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "common/coding.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/mapped_file.h"
#include "storage/backend.h"

namespace norvex::storage {
namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 32;  // u32 slot numbers, kEmpty unused
constexpr const char* kFileName = "live_ids.bin";

// Seeded per process so that the table layout is not predictable from the ids.
std::uint64_t process_seed() {
  // Computed on the first call only; a function-local static is initialised once even under
  // concurrent calls, so every table in the process uses the same seed.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    // The first draw is shifted into the upper half and the second is XORed into the lower half.
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

// The splitmix64 finaliser: spreads every bit of the stored FNV hash over the table index.
std::uint64_t mix(std::uint64_t x) {
  // The seed is mixed in before the finaliser, so one hash lands at different indices in different
  // processes; encode therefore stores hash groups, not table positions.
  x ^= process_seed();
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The message names only the file; decode_naming adds the path when it rethrows.
[[noreturn]] void malformed(const std::string& what) {
  throw DecodeError("failed to decode live_ids.bin: " + what);
}

// Reads `count` fixed-width little-endian values into `out` with one copy.
template <typename T>
void read_array(RecordReader& r, std::vector<T>& out) {
  // The element count comes first, then count × sizeof(T) raw bytes, copied as they are into the
  // vector's storage.
  const std::uint64_t count = r.get_count(sizeof(T));
  const ByteView raw = r.get_raw(static_cast<std::size_t>(count) * sizeof(T));
  out.resize(static_cast<std::size_t>(count));
  // The guard keeps memcpy away from the data pointer of an empty vector.
  if (count != 0) std::memcpy(out.data(), raw.data(), raw.size());
}

template <typename T>
void write_array(Bytes& out, const std::vector<T>& values) {
  // Writes the same shape read_array reads: a u64 count followed by the raw element bytes.
  append_le<std::uint64_t>(out, values.size());
  const std::size_t at = out.size();
  out.resize(at + values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size() * sizeof(T));
}

}  // namespace

// Each byte is XORed in, then the state is multiplied by the prime; the cast to uint8_t makes
// bytes above 0x7F hash the same whether char is signed or not.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = kFnvOffset;
  for (const char c : bytes) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnvPrime;
  }
  return h;
}

IdPool::IdPool() = default;

// Checks only range and encoding, not the alive flag (id_of adds that). start + len cannot
// overflow: both come from u32 and u16 values widened to u64.
std::optional<std::string_view> IdPool::valid_id(std::uint32_t slot) const {
  if (slot >= offsets_.size() || slot >= lens_.size()) return std::nullopt;
  const std::uint64_t start = offsets_[slot];
  const std::uint64_t len = lens_[slot];
  if (start + len > bytes_.size()) return std::nullopt;
  const std::string_view id(reinterpret_cast<const char*>(bytes_.data()) + start,
                            static_cast<std::size_t>(len));
  if (!is_valid_utf8(id)) return std::nullopt;
  return id;
}

std::optional<std::string_view> IdPool::id_of(std::uint32_t slot) const {
  if (!is_alive(slot)) return std::nullopt;
  return valid_id(slot);
}

std::size_t IdPool::home_of(std::uint64_t hash) const {
  // Masking works only because table_ has a power-of-two size; on an empty table size() - 1 wraps,
  // so callers return early when table_used_ is 0.
  return static_cast<std::size_t>(mix(hash)) & (table_.size() - 1);
}

template <typename F>
void IdPool::for_each_under(std::uint64_t hash, F&& f) const {
  // The probe loop below ends at the first empty cell, and one always exists because table_insert
  // keeps the table at most 3/4 full.
  if (table_used_ == 0) return;
  const std::size_t mask = table_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  for (std::size_t i = home_of(hash);; i = (i + 1) & mask) {
    const Cell& cell = table_[i];
    if (cell.slot == kEmpty) return;
    if (cell.tag == tag && hashes_[cell.slot] == hash) f(cell.slot);
  }
}

void IdPool::table_reserve(std::size_t entries) {
  // Finds the smallest power of two, from 16 up, whose 3/4 holds `entries`. For example, entries =
  // 13 gives 16 × 3/4 = 12 < 13, so want becomes 32 (24 ≥ 13).
  std::size_t want = 16;
  while (want / 4 * 3 < entries) want *= 2;
  // The table never shrinks here; rebuild_lookup clears it first when a smaller size is wanted.
  if (want <= table_.size()) return;
  std::vector<Cell> old = std::move(table_);
  table_.assign(want, Cell{kEmpty, 0});
  table_used_ = 0;
  // Every cell is reinserted because home indices depend on the table size. table_insert does not
  // grow again, since want already covers every old entry.
  for (const Cell& cell : old) {
    if (cell.slot != kEmpty) table_insert(cell.slot);
  }
}

void IdPool::table_insert(std::uint32_t slot) {
  // Grows before the insert would pass 3/4. With 16 cells and 12 used, 13 > 12, so the table
  // doubles to 32 first.
  if (table_.empty() || (table_used_ + 1) > table_.size() / 4 * 3) table_reserve(table_used_ + 1);
  const std::uint64_t hash = hashes_[slot];
  const std::size_t mask = table_.size() - 1;
  // Linear probing to the first empty cell. There is no duplicate check: callers insert a slot
  // only when it is not in the table yet.
  std::size_t i = home_of(hash);
  while (table_[i].slot != kEmpty) i = (i + 1) & mask;
  table_[i] = Cell{slot, static_cast<std::uint32_t>(hash)};
  ++table_used_;
}

void IdPool::table_erase(std::uint32_t slot) {
  if (table_used_ == 0) return;
  const std::size_t mask = table_.size() - 1;
  std::size_t i = home_of(hashes_[slot]);
  // Walks from the slot's home until it finds its cell; an empty cell first means the slot is not
  // stored, and nothing changes.
  while (table_[i].slot != slot) {
    if (table_[i].slot == kEmpty) return;
    i = (i + 1) & mask;
  }
  // Backward-shift deletion: pull later cells of the run into the gap when their home allows,
  // so that every run stays free of holes (no tombstones).
  std::size_t gap = i;
  for (std::size_t j = (i + 1) & mask; table_[j].slot != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = home_of(hashes_[table_[j].slot]);
    // The cell at j may move to the gap unless its home lies cyclically in (gap, j].
    const bool home_after_gap = gap <= j ? (home > gap && home <= j) : (home > gap || home <= j);
    // Example, with 8 cells: the gap is at 2, and the cell at 3 has home 2. Home 2 is not in (2,
    // 3], so the cell moves into 2 and the gap becomes 3. The next cell, at 4, has home 4, which
    // lies in (3, 4], so it stays where it is.
    if (!home_after_gap) {
      table_[gap] = table_[j];
      gap = j;
    }
  }
  // Whatever position the gap ends at is the one cell that really leaves the run.
  table_[gap] = Cell{kEmpty, 0};
  --table_used_;
}

std::optional<std::uint32_t> IdPool::get_slot(std::string_view id) const {
  if (table_used_ == 0) return std::nullopt;
  const std::uint64_t hash = fnv1a64(id);
  const std::size_t mask = table_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  // Equal bytes imply an equal hash, so after the tag only the bytes are compared; this saves
  // a cache miss on hashes_ per probe.
  for (std::size_t i = home_of(hash);; i = (i + 1) & mask) {
    const Cell& cell = table_[i];
    if (cell.slot == kEmpty) return std::nullopt;
    if (cell.tag != tag || !is_alive(cell.slot)) continue;
    const auto stored = valid_id(cell.slot);
    // valid_id yields none for an out-of-range or non-UTF-8 slot, so such slots never match any
    // id.
    if (stored && *stored == id) return cell.slot;
  }
}

std::uint32_t IdPool::insert(std::string_view id) {
  // An existing id returns its slot before any limit is checked, so a repeated insert never
  // throws.
  if (const auto existing = get_slot(id)) return *existing;
  if (id.size() > kMaxIdBytes) {
    throw Error("id is too long (" + std::to_string(id.size()) + " bytes, max " +
                std::to_string(kMaxIdBytes) + ")");
  }
  // Such an id could never be found again (lookups only match valid UTF-8).
  if (!is_valid_utf8(id)) throw Error("id is not valid UTF-8");
  // Only the start offset has to fit in u32. An id starting just below 4 GiB may end past it,
  // since valid_id adds offset and length in 64 bits.
  if (bytes_.size() >= kMaxIdBufferBytes) {
    throw Error(kIdBufferFull);
  }
  // Capping the count at 2^32 − 1 keeps the largest slot at 0xFFFFFFFE, so no slot ever equals
  // kEmpty.
  if (offsets_.size() >= kMaxSlots - 1) throw Error("id pool has no free slot numbers left");
  const auto slot = static_cast<std::uint32_t>(offsets_.size());
  offsets_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  lens_.push_back(static_cast<std::uint16_t>(id.size()));
  // The four per-slot arrays grow together to keep their lengths equal. table_insert has to come
  // after this push, because it reads hashes_[slot].
  hashes_.push_back(fnv1a64(id));
  alive_.push_back(1);
  bytes_.insert(bytes_.end(), id.begin(), id.end());
  table_insert(slot);
  ++active_count_;
  return slot;
}

bool IdPool::delete_by_id(std::string_view id) {
  const auto slot = get_slot(id);
  if (!slot || !is_alive(*slot)) return false;
  alive_[*slot] = 0;
  if (active_count_ > 0) --active_count_;
  // The slot's bytes, hash and number stay; the slot is never handed out again.
  table_erase(*slot);
  return true;
}

void IdPool::rebuild_lookup() {
  table_.clear();
  table_used_ = 0;
  active_count_ = 0;
  std::size_t alive = 0;
  // Alive flags are 0 or 1 (decode rejects other values), so their sum is the alive count. It
  // sizes the table once, so the inserts below never rehash.
  for (std::size_t s = 0; s < hashes_.size() && s < alive_.size(); ++s) alive += alive_[s];
  table_reserve(alive);
  for (std::size_t s = 0; s < hashes_.size(); ++s) {
    if (s < alive_.size() && alive_[s] != 0) {
      table_insert(static_cast<std::uint32_t>(s));
      ++active_count_;
    }
  }
}

// Each id is copied into its own std::string, so the result stays usable after later inserts move
// the byte buffer.
std::vector<std::pair<std::string, std::uint32_t>> IdPool::iter_active() const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(active_count_, offsets_.size())));
  for (std::size_t s = 0; s < offsets_.size(); ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    if (!is_alive(slot)) continue;
    if (const auto id = valid_id(slot)) out.emplace_back(std::string(*id), slot);
  }
  return out;
}

std::vector<std::uint32_t> IdPool::live_slots() const {
  // Every slot alive (no deletes since the last flush): every search asks for this list.
  if (invalid_ids_ == 0 && active_count_ == offsets_.size()) {
    std::vector<std::uint32_t> all(offsets_.size());
    std::iota(all.begin(), all.end(), std::uint32_t{0});
    return all;
  }
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(active_count_, offsets_.size())));
  for (std::size_t s = 0; s < offsets_.size(); ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    // The per-slot UTF-8 check is skipped while no invalid id is known.
    if (is_alive(slot) && (invalid_ids_ == 0 || valid_id(slot))) out.push_back(slot);
  }
  return out;
}

Bytes IdPool::encode() const {
  Bytes out;
  out.reserve(bytes_.size() + offsets_.size() * 31 + 64);
  append_le<std::uint64_t>(out, bytes_.size());
  out.insert(out.end(), bytes_.begin(), bytes_.end());
  write_array(out, offsets_);
  write_array(out, lens_);
  write_array(out, hashes_);
  write_array(out, alive_);

  // lookup: one entry per distinct hash of the alive slots, in slot order of its first slot.
  const std::size_t count_at = out.size();
  // A placeholder count, patched at count_at once the number of groups is known.
  append_le<std::uint64_t>(out, 0);
  std::uint64_t entries = 0;
  std::vector<std::uint32_t> group;
  for (std::size_t s = 0; s < hashes_.size(); ++s) {
    const auto slot = static_cast<std::uint32_t>(s);
    if (!is_alive(slot)) continue;
    group.clear();
    // Collects every alive slot with exactly this 64-bit hash, so ids that collide form one group.
    for_each_under(hashes_[s], [&](std::uint32_t other) { group.push_back(other); });
    std::sort(group.begin(), group.end());                 // insertion order is slot order
    // Each group is written once, at its lowest slot. If slots 3 and 9 share a hash, the group {3,
    // 9} is written when s = 3 and skipped when s = 9.
    if (group.empty() || group.front() != slot) continue;  // written with its first slot
    append_le<std::uint64_t>(out, hashes_[s]);
    append_le<std::uint64_t>(out, group.size());
    for (const std::uint32_t g : group) append_le<std::uint32_t>(out, g);
    ++entries;
  }
  store_le<std::uint64_t>(out.data() + count_at, entries);
  append_le<std::uint64_t>(out, active_count_);
  return out;
}

IdPool IdPool::decode(ByteView data) {
  RecordReader r(data);
  IdPool pool;
  {
    // Item size 1: the count is a byte length.
    const std::uint64_t n = r.get_count(1);
    const ByteView raw = r.get_raw(static_cast<std::size_t>(n));
    pool.bytes_.assign(raw.begin(), raw.end());
  }
  read_array(r, pool.offsets_);
  read_array(r, pool.lens_);
  read_array(r, pool.hashes_);
  read_array(r, pool.alive_);

  const std::size_t slots = pool.offsets_.size();
  if (pool.lens_.size() != slots || pool.hashes_.size() != slots || pool.alive_.size() != slots) {
    malformed("per-slot arrays differ in length (" + std::to_string(slots) + " offsets, " +
              std::to_string(pool.lens_.size()) + " lengths, " +
              std::to_string(pool.hashes_.size()) + " hashes, " +
              std::to_string(pool.alive_.size()) + " alive flags)");
  }
  // Slot numbers must fit u32 and never reach kEmpty, the same limit insert keeps.
  if (slots >= kMaxSlots) malformed("too many slots");
  for (std::size_t s = 0; s < slots; ++s) {
    if (pool.alive_[s] > 1) {
      throw DecodeError("failed to decode record: invalid bool value " +
                        std::to_string(pool.alive_[s]) + ", expected 0 or 1");
    }
    // The sum is taken in 64 bits so a large offset plus a length cannot wrap.
    if (std::uint64_t{pool.offsets_[s]} + pool.lens_[s] > pool.bytes_.size()) {
      malformed("id of slot " + std::to_string(s) + " lies outside the id bytes");
    }
    // Non-UTF-8 ids are kept but counted. is_listed, live_slots and get_slot then check each slot,
    // and such slots are never listed or matched.
    if (!pool.valid_id(static_cast<std::uint32_t>(s))) ++pool.invalid_ids_;
  }

  // The stored lookup and count are checked for shape only, then rebuilt.
  const std::uint64_t entries = r.get_count(16);
  // Each entry is consumed only so that a truncated or malformed section raises DecodeError.
  for (std::uint64_t e = 0; e < entries; ++e) {
    r.get_u64();
    const std::uint64_t k = r.get_count(4);
    r.get_raw(static_cast<std::size_t>(k) * 4);
  }
  r.get_u64();
  pool.rebuild_lookup();
  return pool;
}

namespace {

// Only DecodeError is rewrapped with the file path; other errors pass through unchanged.
IdPool decode_naming(ByteView data, const std::string& path) {
  try {
    return IdPool::decode(data);
  } catch (const DecodeError& e) {
    throw DecodeError(naming_file(e.what(), path));
  }
}

}  // namespace

IdPool read_id_pool(const std::string& dir) {
  const std::string path = join_path(dir, kFileName);
  const MappedFile file = MappedFile::map_read_only(path);  // no copy of the whole table
  // decode copies the ids and arrays into vectors, so the pool does not refer to the mapping after
  // it is unmapped.
  return decode_naming(ByteView(file.data(), file.size()), path);
}

IdPool load_id_pool(const std::string& dir, StorageBackend& backend) {
  const std::string path = join_path(dir, kFileName);
  // The local file wins; the backend is read only when it is missing.
  if (path_exists(path)) return read_id_pool(dir);
  Bytes data;
  try {
    data = backend.read(kFileName);
  } catch (const Error&) {
    // Any backend Error becomes this one message.
    throw Error("live_ids.bin not found");
  }
  // Decoding comes before the write, so a malformed backend copy is never stored locally.
  IdPool pool = decode_naming(data, path);
  write_file_atomic(path, data);
  return pool;
}

void save_id_pool(const IdPool& pool, const std::string& dir, StorageBackend& backend) {
  const std::string path = join_path(dir, kFileName);
  const Bytes data = pool.encode();
  // The local file is written first; the backend mirror sees the same bytes only afterwards.
  write_file_atomic(path, data);
  backend.mirror(kFileName, path, data);
}

}  // namespace norvex::storage
