// The first pass's block copy of the codes: packing and lazy upkeep.
#include "storage/code_blocks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/error.h"
#include "common/thread_pool.h"
#include "quantizer/scan/first_pass.h"

namespace norvex::storage {
namespace {

using quantizer::scan::kBlockRecords;

// Blocks packed per task when a sync packs many.
constexpr std::size_t kPackGrain = 64;

}  // namespace

// Memory from the 64-byte-aligned operator new[] in sync must be released with the matching
// aligned delete.
void CodeBlocks::AlignedFree::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t(64));
}

bool CodeBlocks::supports(const quantizer::ProdQuantizer& quantizer) {
  return quantizer::scan::first_pass_supports(quantizer) ||
         quantizer::scan::first_pass_bytes_supports(quantizer);
}

// The nibble layout is preferred; bytes_ selects the byte layout only when the nibble first pass
// does not cover the quantizer. Each block is its columns followed by kBlockRecords gammas and
// kBlockRecords norms as f32.
CodeBlocks::CodeBlocks(const quantizer::ProdQuantizer& quantizer, CodeRecordLayout layout)
    : n_(quantizer.n),
      w_(quantizer.b - 1),
      bytes_(!quantizer::scan::first_pass_supports(quantizer)),
      columns_bytes_(bytes_ ? quantizer::scan::first_pass_bytes_block_bytes(n_)
                            : quantizer::scan::first_pass_block_bytes(n_)),
      block_bytes_(columns_bytes_ + 2 * kBlockRecords * sizeof(float)),
      layout_(layout) {
  NVX_CHECK(supports(quantizer), "code blocks need codes the first pass covers");
  // The packers read the record's index bytes as ceil(w * n / 8), e.g. n = 128, w = 3 gives 48.
  NVX_CHECK(layout.mse_bytes == (w_ * n_ + 7) / 8, "code blocks of another record layout");
  if (bytes_) level_bytes_ = quantizer::scan::first_pass_levels(quantizer).bytes;
}

// Slots at or past synced_ are packed by the next sync's tail step anyway, so only rewrites of
// already packed slots are remembered.
void CodeBlocks::note_write(std::uint64_t slot) {
  if (slot >= synced_.load(std::memory_order_relaxed)) return;  // packed by the next sync
  const std::lock_guard<std::mutex> lock(rewritten_mutex_);
  rewritten_.push_back(slot);
}

// The next sync then starts from slot 0 and drops the remembered rewrites.
void CodeBlocks::invalidate() { stale_.store(true, std::memory_order_relaxed); }

std::size_t CodeBlocks::capacity_bytes() const {
  const std::lock_guard<std::mutex> lock(sync_mutex_);
  return capacity_blocks_ * block_bytes_;
}

// Packs blocks [first, last). Slots at or past len() get a null record pointer and a gamma and
// norm of 0, so a partial last block is packed whole.
void CodeBlocks::pack_blocks(const LiveCodesFile& codes, std::size_t first,
                             std::size_t last) const {
  const std::uint64_t len = codes.len();
  const std::uint8_t* base = codes.data();
  const std::size_t record_size = layout_.size();
  const auto pack_one = [&](std::size_t b) {
    const std::uint8_t* recs[kBlockRecords];
    for (std::size_t r = 0; r < kBlockRecords; ++r) {
      const std::uint64_t slot = b * kBlockRecords + r;
      recs[r] = slot < len ? base + slot * record_size : nullptr;
    }
    std::uint8_t* block = blocks_.get() + b * block_bytes_;
    if (bytes_) {
      quantizer::scan::pack_first_pass_bytes_block(n_, w_, layout_.mse_bytes, level_bytes_.data(),
                                                   recs, block);
    } else {
      quantizer::scan::pack_first_pass_block(n_, w_, layout_.mse_bytes, recs, block);
    }
    float* floats = reinterpret_cast<float*>(block + columns_bytes_);
    for (std::size_t r = 0; r < kBlockRecords; ++r) {
      floats[r] = recs[r] ? layout_.gamma(recs[r]) : 0.0f;
      floats[kBlockRecords + r] = recs[r] ? layout_.norm(recs[r]) : 0.0f;
    }
  };
  const std::size_t count = last - first;
  // Up to kPackGrain blocks are packed on this thread. Beyond that there is one task per
  // kPackGrain blocks: for 200 blocks, 4 tasks, the last packing 8.
  if (count <= kPackGrain) {
    for (std::size_t b = first; b < last; ++b) pack_one(b);
    return;
  }
  const std::size_t tasks = (count + kPackGrain - 1) / kPackGrain;
  parallel_for(tasks, 1, [&](std::size_t t) {
    const std::size_t from = first + t * kPackGrain;
    const std::size_t to = std::min(last, from + kPackGrain);
    for (std::size_t b = from; b < to; ++b) pack_one(b);
  });
}

// The steps run in order: take the rewritten slots, restart on staleness, grow storage, repack the
// dirty blocks, then pack the unsynced tail.
CodeBlocks::View CodeBlocks::sync(const LiveCodesFile& codes) const {
  const std::lock_guard<std::mutex> lock(sync_mutex_);
  const std::uint64_t len = codes.len();
  NVX_CHECK(len == 0 || codes.is_mapped(), "code blocks need the codes mapped");
  NVX_CHECK(codes.slot_size() == layout_.size(), "code blocks of another record size");
  std::uint64_t synced = synced_.load(std::memory_order_relaxed);
  std::vector<std::uint64_t> rewritten;
  {
    const std::lock_guard<std::mutex> rw(rewritten_mutex_);
    rewritten.swap(rewritten_);
  }
  // After an invalidation every slot is packed again, so the remembered rewrites are redundant.
  if (stale_.exchange(false, std::memory_order_relaxed)) {
    synced = 0;
    rewritten.clear();
  }
  // Clamping to len covers a file that shrank since the last sync.
  synced = std::min<std::uint64_t>(synced, len);
  // need is len rounded up to whole blocks; with 32 records per block, len 70 gives 3.
  const std::size_t need = static_cast<std::size_t>((len + kBlockRecords - 1) / kBlockRecords);
  if (need > capacity_blocks_) {
    // Grow to the file's capacity, as the file grows: the copy stays within the codes' size.
    const std::size_t file_blocks =
        static_cast<std::size_t>((codes.capacity() + kBlockRecords - 1) / kBlockRecords);
    // Only the fully packed blocks below synced are copied into the new storage. The partial block
    // at tail is repacked below. For example, synced 70 keeps 2 blocks and block 2 is packed
    // again.
    const std::size_t grown = std::max(need, file_blocks);
    std::unique_ptr<std::uint8_t[], AlignedFree> fresh(
        static_cast<std::uint8_t*>(::operator new[](grown* block_bytes_, std::align_val_t(64))));
    const std::size_t keep = static_cast<std::size_t>(synced / kBlockRecords);
    if (keep > 0) std::memcpy(fresh.get(), blocks_.get(), keep * block_bytes_);
    blocks_ = std::move(fresh);
    capacity_blocks_ = grown;
  }
  // Rewritten slots below the synced ones: their blocks again, each once.
  std::vector<std::size_t> dirty;
  // Rewrites at or past synced lie in the range the tail step packs.
  for (const std::uint64_t slot : rewritten) {
    if (slot < synced) dirty.push_back(static_cast<std::size_t>(slot / kBlockRecords));
  }
  // Sorting and deduplicating means several rewrites in one block repack it only once.
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  const std::size_t tail = static_cast<std::size_t>(synced / kBlockRecords);
  for (const std::size_t b : dirty) {
    if (b < tail) pack_blocks(codes, b, b + 1);
  }
  // The block holding the first unsynced slot onwards (a partial block is packed whole).
  // Nothing when every slot is packed: a search may be reading the last, partial block.
  if (synced < len) pack_blocks(codes, tail, need);
  // Records that every slot below len is now packed, so later note_write calls only track slots
  // below it.
  synced_.store(len, std::memory_order_relaxed);
  View view;
  view.blocks = blocks_.get();
  view.stride = block_bytes_;
  // block_count is need, so the view covers exactly the slots below len and not the spare
  // capacity.
  view.block_count = need;
  view.columns_bytes = columns_bytes_;
  return view;
}

}  // namespace norvex::storage
