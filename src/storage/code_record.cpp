/*
 * Writes one slot record of live_codes.bin and derives a record's layout from the dimension and
 * bit width. for_dimension pads the dimension to a power of two and sizes the index and sign bytes
 * from it, and code_slot_size reports the total record size from that layout.
 */
#include "storage/code_record.h"

#include <cstring>
#include <limits>

#include "common/error.h"

namespace norvex::storage {

// Writing a record also clears its deleted flag, so rewriting a deleted slot makes it live again.
void CodeRecordLayout::write(std::uint8_t* rec, ByteView mse, ByteView signs, float gamma,
                             float norm) const {
  NVX_CHECK(mse.size() == mse_bytes && signs.size() == sign_bytes, "code record part sizes");
  std::memcpy(rec, mse.data(), mse_bytes);
  std::memcpy(rec + mse_bytes, signs.data(), sign_bytes);
  store_le<float>(rec + gamma_offset(), gamma);
  store_le<float>(rec + norm_offset(), norm);
  rec[deleted_offset()] = 0;
}

// Example: d = 100, b = 4 pads to 128, needs 384 index bits (48 bytes) and 16 sign bytes, giving
// 48 + 16 + 9 = 73 bytes. With d of 0 or 1, padded stays 1.
CodeRecordLayout CodeRecordLayout::for_dimension(std::uint64_t d, std::uint64_t b) {
  NVX_CHECK(b >= 1, "code record layout needs b >= 1");
  std::uint64_t padded = 1;
  while (padded < d) {
    // The doubling is checked first so that padded cannot wrap to 0 and loop forever.
    if (padded > std::numeric_limits<std::uint64_t>::max() / 2) {
      throw Error("dimension is too large");
    }
    padded *= 2;
  }
  std::uint64_t index_bits;
  // With b = 1, index_bits is 0 and the record holds no index bytes.
  if (__builtin_mul_overflow(padded, b - 1, &index_bits)) {
    throw Error("code slot size is too large");
  }
  const auto bytes_of = [](std::uint64_t bits) { return bits / 8 + (bits % 8 != 0 ? 1 : 0); };
  return {static_cast<std::size_t>(bytes_of(index_bits)),
          static_cast<std::size_t>(bytes_of(padded))};
}

std::uint64_t code_slot_size(std::uint64_t d, std::uint64_t b) {
  return CodeRecordLayout::for_dimension(d, b).size();
}

}  // namespace norvex::storage
