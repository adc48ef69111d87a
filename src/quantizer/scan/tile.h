// The tile kernel, written once over a register type: R::kLanes records in the lanes of a
// register, kGroups registers per tile. Instantiated in tile_avx2.cpp (8 lanes) and
// tile_avx512.cpp (16 lanes); internal linkage, as every kernel (see kernels.h).
//
// Per coordinate i and register: shift the records' index dwords so that index i is in the
// low bits, look it up in the coordinate's 16-entry row (the lookup reads only the low 3 or 4
// bits; the row repeats its 2^w entries), add. Each lane adds its terms in increasing i, so
// the scalar-quantizer part is bit-identical to score_record_scalar's sum. The sketch goes
// four coordinates at a time through nibble rows.
//
// R provides what differs between the widths: Int and Float, registers of kLanes dwords and
// floats; load(records, k, offset), register k (< 8) of a 32-byte chunk of the group's
// records, untransposed; expand_24 (8 groups of 3 bytes to 8 dwords); low_lanes and
// high_lanes, the last step of transpose; mulhi_u16 (per 16-bit word, the high half of the
// product); Row and load_row (a 16-entry row as lookup takes
// it); lookup<bits>(idx, row); finish (acc plus the sketch term, per lane as finish_score).
#pragma once

#include <cstring>
#include <utility>

#include "quantizer/scan/kernels.h"

namespace norvex::quantizer::scan {
namespace {

constexpr int kGroups = 4;  // registers per tile

// The lane-wise steps, written once with GCC vector operations: the compiler emits the
// instruction of the register's width (vpunpck*, vpsrld, vaddps).
template <typename E, typename R>
struct VectorOfT {
  typedef E type __attribute__((vector_size(sizeof(R))));
};
template <typename E, typename R>
using VectorOf = typename VectorOfT<E, R>::type;

// Element k of unpacking a and b (n elements each, `per` elements per 128-bit lane): the
// low (high) half of each lane of a and b interleaved; b's elements are numbered from n.
constexpr int unpack_index(int k, int n, int per, bool high) {
  const int lane = k / per, j = k % per;
  return lane * per + (high ? per / 2 : 0) + j / 2 + (j % 2 == 0 ? 0 : n);
}

template <typename E, bool kHigh, typename I, std::size_t... K>
inline I unpack(I a, I b, std::index_sequence<K...>) {
  using V = VectorOf<E, I>;
  constexpr int n = sizeof(I) / sizeof(E), per = 16 / sizeof(E);
  return (I)__builtin_shufflevector((V)a, (V)b, unpack_index(K, n, per, kHigh)...);
}

// vpunpckl/hdq and vpunpckl/hqdq: in each 128-bit lane, the low or high halves of a and b
// interleaved in 32- or 64-bit elements.
template <typename E, bool kHigh, typename I>
inline I unpack(I a, I b) {
  return unpack<E, kHigh>(a, b, std::make_index_sequence<sizeof(I) / sizeof(E)>{});
}

template <int kShift, typename I>
inline I srl32(I v) {
  return (I)((VectorOf<unsigned, I>)v >> kShift);
}

// In: r[k] = dwords 0..7 of record k (per 256-bit half of the register). Out: r[g] = dword g
// of every record of the register.
template <typename R>
inline void transpose(typename R::Int r[8]) {
  using Int = typename R::Int;
  const Int t0 = unpack<int, false>(r[0], r[1]);
  const Int t1 = unpack<int, true>(r[0], r[1]);
  const Int t2 = unpack<int, false>(r[2], r[3]);
  const Int t3 = unpack<int, true>(r[2], r[3]);
  const Int t4 = unpack<int, false>(r[4], r[5]);
  const Int t5 = unpack<int, true>(r[4], r[5]);
  const Int t6 = unpack<int, false>(r[6], r[7]);
  const Int t7 = unpack<int, true>(r[6], r[7]);
  const Int u0 = unpack<long long, false>(t0, t2);
  const Int u1 = unpack<long long, true>(t0, t2);
  const Int u2 = unpack<long long, false>(t1, t3);
  const Int u3 = unpack<long long, true>(t1, t3);
  const Int u4 = unpack<long long, false>(t4, t6);
  const Int u5 = unpack<long long, true>(t4, t6);
  const Int u6 = unpack<long long, false>(t5, t7);
  const Int u7 = unpack<long long, true>(t5, t7);
  r[0] = R::low_lanes(u0, u4);
  r[4] = R::high_lanes(u0, u4);
  r[1] = R::low_lanes(u1, u5);
  r[5] = R::high_lanes(u1, u5);
  r[2] = R::low_lanes(u2, u6);
  r[6] = R::high_lanes(u2, u6);
  r[3] = R::low_lanes(u3, u7);
  r[7] = R::high_lanes(u3, u7);
}

// Loads one 32-byte chunk at `offset` of the records of a group and transposes it into 8
// registers of one dword per record.
template <typename R, bool kExpand24>
inline void load_chunk(const std::uint8_t* const* rec, std::size_t offset, typename R::Int out[8]) {
  for (int k = 0; k < 8; ++k) {
    out[k] = R::load(rec, k, offset);
    if constexpr (kExpand24) out[k] = R::expand_24(out[k]);
  }
  transpose<R>(out);
}

// Moves the field at bit `kOffset` (< 16) of each lane's low 16-bit word to the lane's low
// bits. The word is multiplied by 2^(16 - kOffset) and its high half kept: a right shift done
// on the multiply pipes, leaving the shuffle pipes to the lookups. Bits above the field are
// garbage the lookup does not read (rows repeat their entries).
template <typename R, int kOffset>
inline typename R::Int field_at(typename R::Int view) {
  if constexpr (kOffset == 0) {
    return view;
  } else {
    return R::mulhi_u16(view, static_cast<short>(1 << (16 - kOffset)));
  }
}

// Index dword layout per width: fields of kBits bits at bit j * kBits. Fields below bit
// kSplit (all within the low 16-bit word) are read from the dword itself, the others from the
// dword shifted right by kSplit.
template <int kBits>
struct DwordFields {
  static constexpr int kCount = kBits == 3 ? 8 : 32 / kBits;
  static constexpr int kSplit = kBits == 3 ? 15 : 16;
  static constexpr int kLow = kBits == 3 ? 5 : 16 / kBits;
};

// Adds, for every group, the terms of the fields J... of dword register v[g], field j looked
// up in rows[j].
template <typename R, int kBits, int... J>
inline void add_fields(const typename R::Int (&v)[kGroups], const float* rows,
                       typename R::Float (&acc)[kGroups], std::integer_sequence<int, J...>) {
  using F = DwordFields<kBits>;
  typename R::Int high[kGroups];
  for (int g = 0; g < kGroups; ++g) high[g] = srl32<F::kSplit>(v[g]);
  (
      [&] {
        const typename R::Row row = R::load_row(rows + J * kRowFloats);
        for (int g = 0; g < kGroups; ++g) {
          typename R::Int idx;
          if constexpr (J < F::kLow) {
            idx = field_at<R, J * kBits>(v[g]);
          } else {
            idx = field_at<R, (J - F::kLow) * kBits>(high[g]);
          }
          acc[g] += R::template lookup<kBits>(idx, row);
        }
      }(),
      ...);
}

template <typename R, int kW>
void tile_kernel(const ScanTables& t, const std::uint8_t* const* records,
                 const std::uint8_t* const* next, float* out) {
  constexpr int kLanes = R::kLanes;
  constexpr int kTile = kLanes * kGroups;
  // Coordinates per index dword and per 32-byte chunk; bytes between chunks.
  constexpr int kPerDword = DwordFields<kW>::kCount;
  constexpr std::size_t kChunkCoords = 8 * kPerDword;
  constexpr std::size_t kChunkStride = kW == 3 ? 24 : 32;
  const std::size_t n = t.n;
  const std::size_t mse_chunks = (n + kChunkCoords - 1) / kChunkCoords;
  const std::size_t steps = mse_chunks + (n + 255) / 256;

  typename R::Float acc[kGroups];
  typename R::Float sacc[kGroups];
  for (int g = 0; g < kGroups; ++g) acc[g] = sacc[g] = typename R::Float{};
  alignas(64) typename R::Int chunk[kGroups][8];

  for (std::size_t c = 0; c < mse_chunks; ++c) {
    prefetch_step(t, next, kTile, c, steps);
    for (int g = 0; g < kGroups; ++g) {
      load_chunk<R, kW == 3>(records + g * kLanes, c * kChunkStride, chunk[g]);
    }
    const std::size_t left = (n - c * kChunkCoords) / kPerDword;
    const std::size_t dwords = left < 8 ? left : 8;
    const float* rows = t.mse_rows + c * kChunkCoords * kRowFloats;
    for (std::size_t k = 0; k < dwords; ++k) {
      const typename R::Int v[kGroups] = {chunk[0][k], chunk[1][k], chunk[2][k], chunk[3][k]};
      add_fields<R, kW>(v, rows + k * kPerDword * kRowFloats, acc,
                        std::make_integer_sequence<int, kPerDword>{});
    }
  }
  // The sketch: 256 coordinates (64 nibbles) per 32-byte chunk.
  for (std::size_t c = 0; c * 256 < n; ++c) {
    prefetch_step(t, next, kTile, mse_chunks + c, steps);
    for (int g = 0; g < kGroups; ++g) {
      load_chunk<R, false>(records + g * kLanes, t.sign_offset + c * 32, chunk[g]);
    }
    const std::size_t left = (n - c * 256) / 32;
    const std::size_t dwords = left < 8 ? left : 8;
    const float* rows = t.sign_rows + c * 64 * kRowFloats;
    for (std::size_t k = 0; k < dwords; ++k) {
      const typename R::Int v[kGroups] = {chunk[0][k], chunk[1][k], chunk[2][k], chunk[3][k]};
      add_fields<R, 4>(v, rows + k * 8 * kRowFloats, sacc, std::make_integer_sequence<int, 8>{});
    }
  }

  for (int g = 0; g < kGroups; ++g) {
    alignas(64) float gammas[kLanes];
    for (int r = 0; r < kLanes; ++r) {
      std::memcpy(&gammas[r], records[g * kLanes + r] + t.gamma_offset, 4);
    }
    R::finish(acc[g], sacc[g], gammas, t.qjl_scale, out + g * kLanes);
  }
}

// The kernel for index width w; none for w > 4.
template <typename R>
TileKernelInfo tile_kernel_for(std::size_t w) {
  constexpr std::size_t kTile = R::kLanes * kGroups;
  switch (w) {
    case 1:
      return {&tile_kernel<R, 1>, kTile};
    case 2:
      return {&tile_kernel<R, 2>, kTile};
    case 3:
      return {&tile_kernel<R, 3>, kTile};
    case 4:
      return {&tile_kernel<R, 4>, kTile};
    default:
      return {};
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
