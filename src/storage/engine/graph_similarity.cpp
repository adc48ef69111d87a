// The similarity the graph build asks for, over the live slots' codes (and raw vectors, where
// kept): decoded once into memory where that pays, read from the mappings where it does not.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "common/cpu.h"
#include "common/error.h"
#include "common/half_bulk.h"
#include "common/int8_dot.h"
#include "common/prefetch.h"
#include "common/thread_pool.h"
#include "quantizer/scan/light.h"
#include "storage/engine/similarity.h"

namespace norvex::storage::engine {

namespace {

void read_raw(const LiveCodesFile& file, RerankPrecision precision, std::uint32_t slot,
              std::span<double> out) {
  read_raw_record(file.slot(slot).data(), precision, out);
}

// Every node's code copied once into memory, so that the build never touches the mapping or
// unpacks bits with scalar code again. One record per node holds what a check of the node
// reads, so that a candidate costs one run of cache lines, fetched ahead: the packed indices of
// narrow codes (dot_codes reads their levels straight from them, a fraction of the bytes of
// the levels as floats), the sign bytes and the stored norm. Wider codes keep their
// levels as floats apart (products of them are plain dot products).
struct CodeCopies {
  std::size_t n = 0;                  // coordinates per code
  std::size_t qjl_bytes = 0;          // sign bytes per code
  std::size_t w = 0;                  // bits per scalar index
  std::size_t mse_bytes = 0;          // packed index bytes in a record (0 for wide codes)
  std::size_t stride = 0;             // bytes per record
  std::vector<std::uint8_t> records;  // 4 bytes of slack at the end
  float levels16[16] = {};            // the 2^w levels repeated (narrow codes)
  std::vector<float> levels;          // wide codes

  std::uint8_t* record(std::size_t node) { return records.data() + node * stride; }
  const std::uint8_t* record(std::size_t node) const { return records.data() + node * stride; }
  const std::uint8_t* bits_of(std::uint32_t node) const { return record(node) + mse_bytes; }
  float norm_of(std::uint32_t node) const {
    return load_le<float>(record(node) + mse_bytes + qjl_bytes);
  }
  const float* levels_of(std::uint32_t node) const {
    return levels.data() + static_cast<std::size_t>(node) * n;
  }
  // The levels of `node`: its copy, or decoded from its packed indices into `buffer`.
  const float* levels_of(std::uint32_t node, std::vector<float>& buffer) const {
    if (!levels.empty()) return levels_of(node);
    buffer.resize(n);
    quantizer::scan::decode_levels(record(node), w, levels16, n, buffer.data());
    return buffer.data();
  }
  // out[i] = the dot of a (n floats) with the levels of nodes[i].
  void dots(const quantizer::scan::LightKernels& light, const float* a,
            std::span<const std::uint32_t> nodes, float* out) const {
    if (!levels.empty()) {
      for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = light.dot(a, levels_of(nodes[i]), n);
      return;
    }
    thread_local std::vector<const std::uint8_t*> codes;
    codes.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) codes[i] = record(nodes[i]);
    light.dot_codes(a, codes.data(), codes.size(), w, levels16, n, stride, out);
  }
  // Fraction of the n sign bits on which two codes agree.
  double sign_agreement(std::uint32_t a, std::uint32_t b) const {
    const std::uint8_t* x = bits_of(a);
    const std::uint8_t* y = bits_of(b);
    std::size_t differ = 0;
    std::size_t i = 0;
    for (; i + 8 <= n / 8; i += 8)
      differ += bit_count(load_le<std::uint64_t>(x + i) ^ load_le<std::uint64_t>(y + i));
    for (; i < n / 8; ++i) differ += bit_count(x[i] ^ y[i]);
    if (i < qjl_bytes) {  // n < 8: only the low n bits count
      differ += bit_count((x[i] ^ y[i]) & ((1u << (n % 8)) - 1u));
    }
    return static_cast<double>(n - differ) / static_cast<double>(n);
  }

  // Without a popcount instruction in the baseline target, std::popcount calls into libgcc.
  static unsigned bit_count(std::uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ULL);
    v = (v & 0x3333333333333333ULL) + ((v >> 2) & 0x3333333333333333ULL);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((v * 0x0101010101010101ULL) >> 56);
  }
};

// Nodes' vectors in integers, each made on its first use and kept: row(node) is about
// vector / factor(node). Rows of nodes never asked for are never written, so their pages are
// never committed (an extension asks for few of the old nodes).
template <typename T>
class IntRows {
 public:
  // make(node, row) fills the row and returns its factor.
  using MakeFn = std::function<double(std::uint32_t, std::span<T>)>;

  IntRows(std::size_t count, std::size_t dim, MakeFn make)
      : dim_(dim),
        rows_(new T[count * dim]),
        factor_(new double[count]),
        state_(new std::atomic<std::uint8_t>[count]),
        make_(std::move(make)) {
    for (std::size_t i = 0; i < count; ++i) state_[i].store(0, std::memory_order_relaxed);
  }

  // The node's row, made first when no thread has made it; a thread that finds another
  // making it waits for it (a few microseconds).
  const T* row(std::uint32_t node) const {
    T* out = rows_.get() + std::size_t{node} * dim_;
    for (;;) {
      std::uint8_t state = state_[node].load(std::memory_order_acquire);
      if (state == kReady) return out;
      if (state == kEmpty &&
          state_[node].compare_exchange_strong(state, kMaking, std::memory_order_acquire)) {
        try {
          factor_[node] = make_(node, {out, dim_});
        } catch (...) {
          state_[node].store(kEmpty, std::memory_order_release);
          throw;
        }
        state_[node].store(kReady, std::memory_order_release);
        return out;
      }
      std::this_thread::yield();
    }
  }
  // Both valid once row(node) has returned.
  const T* made_row(std::uint32_t node) const { return rows_.get() + std::size_t{node} * dim_; }
  double factor(std::uint32_t node) const { return factor_[node]; }

 private:
  static constexpr std::uint8_t kEmpty = 0, kMaking = 1, kReady = 2;
  std::size_t dim_;
  std::unique_ptr<T[]> rows_;
  std::unique_ptr<double[]> factor_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  MakeFn make_;
};

// Fills `row` with x in integers and returns the scale (quantize_i8, quantize_i16); a vector
// that is not finite gets a zero row and a NaN scale, so its scores rank below every number.
template <typename T>
double finite_int(std::span<const double> x, std::span<T> row) {
  for (const double v : x) {
    if (!std::isfinite(v)) {
      std::fill(row.begin(), row.end(), T{0});
      return std::numeric_limits<double>::quiet_NaN();
    }
  }
  if constexpr (sizeof(T) == 1) {
    return quantize_i8(x, row);
  } else {
    return quantize_i16(x, row);
  }
}

// Inner product and cosine with raw vectors: u's raw vector against each candidate's code,
// which is the inner product of the raw vector with the code's reconstruction (dequantize). A
// build asks for hundreds of candidates per node and about as many nodes again as u, so each
// node is kept as a candidate in 8 bits and as u in 16, made once: a score is one integer dot
// product of d values, several times cheaper than scoring the code itself, and u needs no
// query tables. The rounding moves a score by a few 1/10000 of |u| |v|, well below the code's
// own error; 8 bits for u as well cost recall on anisotropic data.
GraphSimilarity raw_against_codes(const SlotFiles& f, const std::vector<std::uint32_t>& slots) {
  const quantizer::ProdQuantizer* q = f.quantizer;
  const std::size_t d = f.d;
  const DistanceMetric metric = f.metric;
  const LiveCodesFile* codes = f.codes;
  const LiveCodesFile* raw = f.raw;
  const CodeRecordLayout layout = f.layout;
  const RerankPrecision precision = f.precision;
  auto nodes = std::make_shared<const std::vector<std::uint32_t>>(slots);
  // Candidates: the reconstruction, times the stored norm under ip.
  auto coded = std::make_shared<const IntRows<std::int8_t>>(
      slots.size(), d, [=](std::uint32_t node, std::span<std::int8_t> row) {
        thread_local std::vector<double> x;
        x.resize(d);
        const std::uint8_t* rec = codes->slot((*nodes)[node]).data();
        const double weight = filter::upper_vector(*q, rec, layout, metric, x).first;
        return weight * finite_int(std::span<const double>(x), row);
      });
  // Queries: the raw vector; cosine divides by its norm (a zero vector scores 0).
  auto queries = std::make_shared<const IntRows<std::int16_t>>(
      slots.size(), d, [=](std::uint32_t node, std::span<std::int16_t> row) {
        thread_local std::vector<double> x;
        x.resize(d);
        read_raw(*raw, precision, (*nodes)[node], x);
        const double scale = finite_int(std::span<const double>(x), row);
        if (metric != DistanceMetric::kCosine) return scale;
        double square = 0.0;
        for (const double v : x) square += v * v;
        return square > 0.0 ? scale / std::sqrt(square) : 0.0;
      });
  return {metric, [coded, queries, d](std::uint32_t u, std::span<const std::uint32_t> cand,
                                      std::span<double> out) {
            constexpr std::size_t kAhead = 4;
            const std::int16_t* a = queries->row(u);
            const double a_factor = queries->factor(u);
            for (std::size_t i = 0; i < cand.size(); ++i) {
              const std::int8_t* row = coded->row(cand[i]);
              if (i < kAhead) prefetch_lines(row, d);
            }
            for (std::size_t i = 0; i < cand.size(); ++i) {
              if (i + kAhead < cand.size()) prefetch_lines(coded->made_row(cand[i + kAhead]), d);
              out[i] = a_factor * coded->factor(cand[i]) *
                       static_cast<double>(dot_i16_i8(a, coded->made_row(cand[i]), d));
            }
          }};
}

}  // namespace

void read_raw_record(const std::uint8_t* rec, RerankPrecision precision, std::span<double> out) {
  if (precision == RerankPrecision::kF16) {
    halves_to_doubles(rec, out.size(), out.data());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = load_le<float>(rec + 4 * i);
  }
}

GraphSimilarity graph_similarity(const SlotFiles& f, const std::vector<std::uint32_t>& slots) {
  if (!f.codes->is_mapped()) throw Error("mmap not initialized");
  for (const std::uint32_t slot : slots) {
    NVX_CHECK(slot < f.codes->len(), "index slot " + std::to_string(slot) + " out of range");
  }
  const quantizer::ProdQuantizer* q = f.quantizer;
  const std::size_t d = f.d;

  if (f.metric == DistanceMetric::kL2) {
    if (f.raw) {
      // Raw vectors are read from the file when needed.
      const LiveCodesFile* raw = f.raw;
      const RerankPrecision precision = f.precision;
      auto nodes = std::make_shared<std::vector<std::uint32_t>>(slots);
      return {f.metric,
              [raw, precision, nodes, d](std::uint32_t u, std::span<const std::uint32_t> cand,
                                         std::span<double> out) {
                thread_local std::vector<double> a, b;
                a.resize(d);
                b.resize(d);
                read_raw(*raw, precision, (*nodes)[u], a);
                for (std::size_t i = 0; i < cand.size(); ++i) {
                  read_raw(*raw, precision, (*nodes)[cand[i]], b);
                  out[i] = filter::score_vectors_with_metric(DistanceMetric::kL2, a, b);
                }
              }};
    }
    // Every node's vector reconstructed from its code, scaled by its stored norm.
    auto rebuilt = std::make_shared<std::vector<double>>(slots.size() * d);
    parallel_for(slots.size(), 64, [&](std::size_t i) {
      thread_local std::vector<std::uint16_t> indices;
      indices.resize(q->n);
      const std::uint8_t* rec = f.codes->slot(slots[i]).data();
      q->unpack_mse_indices(f.layout.mse(rec), indices);
      const std::vector<double> x =
          q->dequantize(indices, f.layout.signs(rec), f.layout.gamma(rec));
      const double norm = f.layout.norm(rec);
      double* row = rebuilt->data() + i * d;
      for (std::size_t j = 0; j < d; ++j) row[j] = x[j] * norm;
    });
    return {f.metric, [rebuilt, d](std::uint32_t u, std::span<const std::uint32_t> cand,
                                   std::span<double> out) {
              const std::span<const double> a(rebuilt->data() + std::size_t{u} * d, d);
              for (std::size_t i = 0; i < cand.size(); ++i) {
                const std::span<const double> b(rebuilt->data() + std::size_t{cand[i]} * d, d);
                out[i] = filter::score_vectors_with_metric(DistanceMetric::kL2, a, b);
              }
            }};
  }

  if (f.raw) return raw_against_codes(f, slots);

  // Without raw vectors, inner product and cosine score codes against codes, decoded once. The
  // light kernels are picked here, so a build keeps the level in force when it started.
  const quantizer::scan::LightKernels light = quantizer::scan::light_kernels_for(simd_level());
  auto codes = std::make_shared<CodeCopies>();
  const std::size_t n = static_cast<std::size_t>(q->n);
  codes->n = n;
  codes->qjl_bytes = f.layout.sign_bytes;
  codes->w = q->b - 1;
  const std::vector<float>& centroids = q->mse_quantizer.centroids;
  const bool narrow = codes->w <= quantizer::scan::kDotCodesMaxW;
  codes->mse_bytes = narrow ? f.layout.mse_bytes : 0;
  codes->stride = codes->mse_bytes + codes->qjl_bytes + 4;
  codes->records.resize(slots.size() * codes->stride + 4);
  if (narrow) {
    NVX_CHECK(centroids.size() == std::size_t{1} << codes->w, "codebook size");
    for (std::size_t j = 0; j < 16; ++j) codes->levels16[j] = centroids[j % centroids.size()];
  } else {
    codes->levels.resize(slots.size() * n);
  }
  const bool signs = !f.fast_mode;
  parallel_for(slots.size(), 256, [&](std::size_t i) {
    const std::uint8_t* rec = f.codes->slot(slots[i]).data();
    std::uint8_t* copy = codes->record(i);
    if (narrow) {
      const ByteView mse = f.layout.mse(rec);
      std::copy(mse.begin(), mse.end(), copy);
    } else {
      thread_local std::vector<std::uint16_t> indices;
      indices.resize(n);
      q->unpack_mse_indices(f.layout.mse(rec), indices);
      float* levels = codes->levels.data() + i * n;
      for (std::size_t j = 0; j < n; ++j) {
        NVX_CHECK(indices[j] < centroids.size(), "scalar index outside the codebook");
        levels[j] = centroids[indices[j]];
      }
    }
    copy += codes->mse_bytes;
    if (signs) {
      const ByteView bits = f.layout.signs(rec);
      std::copy(bits.begin(), bits.end(), copy);
    }
    store_le<float>(copy + codes->qjl_bytes, f.layout.norm(rec));
  });
  const DistanceMetric metric = f.metric;
  const bool cosine = metric == DistanceMetric::kCosine;

  // Code against code: the product of the two scalar codes, plus how far their sign sketches
  // agree beyond chance.
  return {f.metric,
          [=](std::uint32_t u, std::span<const std::uint32_t> cand, std::span<double> out) {
            thread_local std::vector<float> decoded, dots;
            dots.resize(cand.size());
            codes->dots(light, codes->levels_of(u, decoded), cand, dots.data());
            for (std::size_t i = 0; i < cand.size(); ++i) {
              const std::uint32_t v = cand[i];
              double s = dots[i];
              if (signs) s += codes->sign_agreement(u, v) - 0.5;
              out[i] = cosine ? s : s * codes->norm_of(v);
            }
          }};
}

}  // namespace norvex::storage::engine
