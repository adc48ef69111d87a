// Internal to the fast scan: the tables as the kernels read them, the kernels' signatures,
// their scalar references, the entry points of the instruction-set files and the registry
// that picks kernels per SimdLevel.
//
// Adding a kernel: write it in a file named for its instruction set (*_avx2.cpp, *_avx512.cpp,
// *_avx512vbmi.cpp: CMakeLists.txt compiles such a file for that set only), with its code in an
// unnamed namespace and one plain entry point declared here; beside it a scalar reference and
// a test that they agree at every level; map it to its level in kernels_for (registry.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// Declared, not included: kernel files include nothing they do not use.
namespace norvex {
enum class SimdLevel : std::uint8_t;  // common/cpu.h
}  // namespace norvex

namespace norvex::quantizer::scan {

// Rows of 16 floats: a row holds the 2^w table entries of one coordinate (or of one nibble of
// four sketch coordinates) repeated to fill 16 entries, so a permute that reads the low 3 or 4
// bits of a lane needs no mask.
inline constexpr std::size_t kRowFloats = 16;

// What a kernel reads of a query. Record fields are found only by adding the offsets given
// here (from the query's RecordLayout).
struct ScanTables {
  std::size_t n = 0;                 // padded dimension
  std::size_t w = 0;                 // bits per scalar index (b - 1)
  std::size_t sign_offset = 0;       // the record's sketch
  std::size_t gamma_offset = 0;      // the record's gamma (f32)
  const float* mse_rows = nullptr;   // n rows: of kRowFloats (w <= 4) or of 2^w floats
  const float* sign_rows = nullptr;  // ceil(n / 4) rows: entry v = signed sum of 4 q_proj
  float qjl_scale = 0.0f;
  std::size_t record_lines = 0;  // cache lines a record may touch (prefetched ahead)
  // For the one-record kernels (null when the query carries no rotated query, w > 4 or n is
  // not a multiple of 16):
  const float* q_rot = nullptr;     // n
  const float* q_proj = nullptr;    // n
  float q_proj_sum = 0.0f;          // sum of q_proj, the sketch sum when every bit is clear
  const float* levels16 = nullptr;  // the 2^w codebook levels, repeated to 16 entries
  // For the wide kernels (null unless kWideMinW <= w <= kWideMaxW, n a multiple of 8 and the
  // query carries its rotated query; q_rot, q_proj and q_proj_sum are then set as above):
  const float* levels = nullptr;  // the 2^w codebook levels
};

// Index widths the wide kernels cover (b = 6 .. 9).
inline constexpr std::size_t kWideMinW = 5;
inline constexpr std::size_t kWideMaxW = 8;

// The per-query set-up of every scan and of every node a graph build links, compiled for each
// instruction set (kernels_for picks them). Each entry is computed the same way in every
// version (element-wise products and sums), so the bits do not depend on the version.
struct TableFills {
  // Row i (of n): q_rot[i] times the 16 repeated levels.
  void (*level_rows)(const float* q_rot, std::size_t n, const float* levels16, float* rows);
  // Rows of the first `whole` nibbles: entry v = ((+-q0 +-q1) +-q2) +-q3, the sign of q_b plus
  // where bit b of v is set.
  void (*nibble_rows)(const float* q_proj, std::size_t whole, float* rows);
  // The sum of q[0..n) (n a multiple of 16) in the one-record kernels' 32 lanes, folded as
  // they fold theirs.
  float (*lane_sum)(const float* q, std::size_t n);
};

// A tile kernel scores exactly `tile` records (record pointers may repeat) and writes `tile`
// scores; meanwhile it prefetches the `tile` records of `next` (null: none). Each record pointer
// must have 32 readable bytes past the end of its packed indices and its sketch rounded up to
// 32 bytes readable (the caller pads short codes). Same operations as score_record_scalar.
using TileKernel = void (*)(const ScanTables& t, const std::uint8_t* const* records,
                            const std::uint8_t* const* next, float* out);

struct TileKernelInfo {
  TileKernel fn = nullptr;
  std::size_t tile = 0;
};

// One-record kernels, for a few records at a time (a tile would mostly score padding). Needs
// the one-record tables (n a multiple of 16, w <= 4). Coordinate i goes to partial sum i mod 32
// as fma(level, q_rot[i], sum); where its sign bit is set, q_proj[i] is added to a second set
// of 32 sums (S). Each set is folded in halves: s[l] += s[l + 16], s[l] += s[l + 8],
// s[l] += s[l + 4], s[l] += s[l + 2], s[0] + s[1]. The sketch's signed sum is then
// 2 * S - q_proj_sum, and the score is finish_score of the two. Every form performs exactly
// these operations, so they agree bit for bit with one_records_scalar; against the
// left-to-right reference they differ by float rounding. The record must have 8 readable
// bytes at every packed group of 16 indices (a record's read_bytes cover it). Scores
// records[0..count) into out[0..count).
using OneKernel = void (*)(const ScanTables& t, const std::uint8_t* const* records,
                           std::size_t count, float* out);

// Wide kernels: every score of a query with the wide tables (w of 5 .. 8, n a multiple of 8),
// in the one-record kernels' order: coordinate i goes to partial sum i mod 32 as
// fma(levels[index], q_rot[i], sum), the sketch's set bits add q_proj[i] to a second set of 32
// sums, both folded as fold32, then finish_score. Each kernel performs exactly these
// operations (wide_records_scalar is the reference). A record must have 8 readable bytes at
// every multiple of w of its packed indices (its sketch and gamma follow them).

// What a query scores with at one SimdLevel.
struct KernelSet {
  TileKernelInfo tile;      // fn null: score_record_scalar, record by record
  OneKernel one = nullptr;  // null: few records go through the tiles
  TableFills fills;
  OneKernel wide = nullptr;  // null: wide_records_scalar (when the query has the wide tables)
};

// The registry: the kernels for `level` and index width `w` (the only place that maps levels
// to kernels).
KernelSet kernels_for(SimdLevel level, std::size_t w);

// The scalar references (scalar.cpp). score_record_scalar: the tile kernels' operations on one
// record (the rows must be filled).
float score_record_scalar(const ScanTables& t, const std::uint8_t* rec);
void one_records_scalar(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                        float* out);
TableFills table_fills_scalar();
void wide_records_scalar(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                         float* out);

// The instruction-set files' entry points: null kernels for widths they do not cover.
TileKernelInfo tile_kernel_avx2(std::size_t w);         // tile_avx2.cpp
TileKernelInfo tile_kernel_avx512(std::size_t w);       // tile_avx512.cpp
OneKernel one_record_kernel_avx2(std::size_t w);        // one_record_avx2.cpp
OneKernel one_record_kernel_avx512(std::size_t w);      // one_record_avx512.cpp
OneKernel one_record_kernel_avx512vbmi(std::size_t w);  // one_record_avx512vbmi.cpp
TableFills table_fills_avx2();                          // fills_avx2.cpp
OneKernel wide_kernel_avx2(std::size_t w);              // wide_avx2.cpp
OneKernel wide_kernel_avx512(std::size_t w);            // wide_avx512.cpp
TableFills table_fills_avx512();                        // fills_avx512.cpp

// Helpers of every kernel. Internal linkage: each kernel file gets its own copy, compiled for
// its instruction set, which the linker can never hand to the plain code.
namespace {

// Asks for the line holding `p` in L2. An asm statement: GCC 12 deletes loops whose only work
// is __builtin_prefetch.
inline void prefetch_l2(const std::uint8_t* p) {
#if defined(__x86_64__) && defined(__GNUC__)
  asm volatile("prefetcht1 %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 0, 2);
#endif
}

// The one-record and wide kernels score records scattered over a mapping larger than the
// caches (a graph walk's neighbours): while record r is scored, record r + kRecordsAhead is
// fetched, so that its misses overlap the work instead of each record waiting for its own.
inline constexpr std::size_t kRecordsAhead = 2;

// Asks for `lines` lines from p on in L2 (a run of bytes not starting on a line boundary
// needs one line more than its length).
inline void prefetch_run_l2(const std::uint8_t* p, std::size_t lines) {
  for (std::size_t line = 0; line < lines; ++line) prefetch_l2(p + 64 * line);
}

inline void prefetch_ahead(const ScanTables& t, const std::uint8_t* const* records,
                           std::size_t count, std::size_t r) {
  if (r + kRecordsAhead < count) prefetch_run_l2(records[r + kRecordsAhead], t.record_lines);
}

// Spreads the prefetch of the next tile's records over a tile's `steps` steps: at step s,
// lines [s * per_step, (s + 1) * per_step) of every next record.
inline void prefetch_step(const ScanTables& t, const std::uint8_t* const* next, std::size_t tile,
                          std::size_t step, std::size_t steps) {
  if (next == nullptr) return;
  const std::size_t per_step = (t.record_lines + steps - 1) / steps;
  const std::size_t from = step * per_step;
  const std::size_t to = from + per_step < t.record_lines ? from + per_step : t.record_lines;
  for (std::size_t line = from; line < to; ++line) {
    for (std::size_t r = 0; r < tile; ++r) prefetch_l2(next[r] + 64 * line);
  }
}

// The last step of every kernel, per record.
inline float finish_score(float mse, float sign_sum, float qjl_scale, float gamma) {
  // A fast-mode code (gamma 0) carries no sketch.
  if (gamma == 0.0f) return mse + 0.0f;
  return mse + sign_sum * (qjl_scale * gamma);
}

// The one-record kernels' last step: 32 partial sums folded in halves.
inline float fold32(float* v) {
  for (std::size_t half = 16; half >= 2; half /= 2) {
    for (std::size_t l = 0; l < half; ++l) v[l] += v[l + half];
  }
  return v[0] + v[1];
}

}  // namespace
}  // namespace norvex::quantizer::scan
