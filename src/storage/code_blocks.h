// A block-transposed copy of live_codes.bin's records, for the exhaustive scan's first pass
// (quantizer/scan/first_pass.h): derived and in memory only (the file is never changed for
// it). Slot s is record s % 32 of block s / 32. A block holds the first pass's columns, then
// the 32 records' gammas and then their norms (f32). Codes of 2 .. 4 bits use the nibble
// layout: n / 2 + 8 bytes per slot, less than a record of the file for 4 bits (n / 2 + 9),
// more for 2 and 3 bits (n / 4 + 9, 3n / 8 + 9). Codes of 5 .. 9 bits
// use the byte layout (first_pass_kernels.h): n + 8 bytes per slot, within a record for 8 and
// 9 bits (n + 9, 9n / 8 + 9), above it for 5, 6 and 7 bits (5n / 8 + 9, 3n / 4 + 9,
// 7n / 8 + 9).
//
// Kept up to date lazily: the engine reports each record its writers rewrite (note_write) and
// each renumbering of the slots (invalidate); a search calls sync, which packs the slots
// appended since the last sync, the rewritten ones, or everything after an invalidation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quantizer/prod.h"
#include "storage/code_record.h"
#include "storage/live_codes.h"

namespace norvex::storage {

class CodeBlocks {
 public:
  // Whether the first pass covers this quantizer's codes (one of the two layouts).
  static bool supports(const quantizer::ProdQuantizer& quantizer);
  // For the codes of `quantizer` (supports()), laid out as `layout`.
  CodeBlocks(const quantizer::ProdQuantizer& quantizer, CodeRecordLayout layout);
  CodeBlocks(const CodeBlocks&) = delete;
  CodeBlocks& operator=(const CodeBlocks&) = delete;

  // The record of `slot` was (re)written. Thread-safe; called by writers under the engine's
  // write lock, so never during a sync.
  void note_write(std::uint64_t slot);
  // The slots were renumbered or the file replaced: the next sync packs every slot again.
  void invalidate();

  struct View {
    const std::uint8_t* blocks = nullptr;  // 64-byte aligned; block b at b * stride
    std::size_t stride = 0;
    std::size_t block_count = 0;  // covers every slot below the file's len()

    const float* gammas(std::size_t b) const { return floats(b); }
    const float* norms(std::size_t b) const { return floats(b) + 32; }

   private:
    friend class CodeBlocks;
    std::size_t columns_bytes = 0;
    const float* floats(std::size_t b) const {
      return reinterpret_cast<const float*>(blocks + b * stride + columns_bytes);
    }
  };
  // Brings the copy up to date with `codes` and returns it. The caller holds the engine's lock
  // for reading (no writer runs until it is done with the view); concurrent syncs serialize.
  View sync(const LiveCodesFile& codes) const;

  // Whether the copy is in the byte layout (5 .. 9 bits) rather than the nibble one.
  bool byte_layout() const { return bytes_; }

  // Bytes held (for tests of the memory bound).
  std::size_t capacity_bytes() const;

 private:
  struct AlignedFree {
    void operator()(std::uint8_t* p) const;
  };
  void pack_blocks(const LiveCodesFile& codes, std::size_t first, std::size_t last) const;

  std::size_t n_;
  std::size_t w_;                          // bits per scalar index
  bool bytes_;                             // the byte layout
  std::vector<std::uint8_t> level_bytes_;  // the byte layout's levels
  std::size_t columns_bytes_;
  std::size_t block_bytes_;
  CodeRecordLayout layout_;
  mutable std::mutex sync_mutex_;
  mutable std::unique_ptr<std::uint8_t[], AlignedFree> blocks_;
  mutable std::size_t capacity_blocks_ = 0;
  // Slots packed by the last sync; writes below it are remembered in rewritten_.
  mutable std::atomic<std::uint64_t> synced_{0};
  mutable std::atomic<bool> stale_{true};
  mutable std::mutex rewritten_mutex_;
  mutable std::vector<std::uint64_t> rewritten_;
};

}  // namespace norvex::storage
