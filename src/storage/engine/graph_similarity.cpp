// The similarity the graph build asks for, over the live slots' codes (and raw vectors, where
// kept): decoded once into memory where that pays, read from the mappings where it does not.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

#include "common/cpu.h"
#include "common/error.h"
#include "common/half_bulk.h"
#include "common/thread_pool.h"
#include "quantizer/scan/light.h"
#include "quantizer/scan/scan.h"
#include "storage/engine/similarity.h"

namespace norvex::storage::engine {

namespace {

// At most this many bytes of nodes prepared as queries during a build (2 n floats per node).
constexpr std::size_t kPreparedBudget = std::size_t{2} << 30;

void read_raw(const LiveCodesFile& file, RerankPrecision precision, std::uint32_t slot,
              std::span<double> out) {
  read_raw_record(file.slot(slot).data(), precision, out);
}

// Every node's code copied once into memory, so that the build never touches the mapping or
// unpacks bits with scalar code again. One record per node holds what a check of the node
// reads, so that a candidate costs one run of cache lines, fetched ahead: the packed indices of
// narrow codes (dot_codes reads their levels straight from them, a fraction of the bytes of
// the levels as floats), the sign bytes, gamma and the stored norm. Wider codes keep their
// levels as floats apart (products of them are plain dot products).
struct CodeCopies {
  std::size_t n = 0;          // coordinates per code
  std::size_t qjl_bytes = 0;  // sign bytes per code
  std::size_t w = 0;          // bits per scalar index
  std::size_t mse_bytes = 0;  // packed index bytes in a record (0 for wide codes)
  std::size_t stride = 0;     // bytes per record
  std::vector<std::uint8_t> records;  // 4 bytes of slack at the end
  float levels16[16] = {};            // the 2^w levels repeated (narrow codes)
  std::vector<float> levels;          // wide codes

  std::uint8_t* record(std::size_t node) { return records.data() + node * stride; }
  const std::uint8_t* record(std::size_t node) const { return records.data() + node * stride; }
  const std::uint8_t* bits_of(std::uint32_t node) const { return record(node) + mse_bytes; }
  float gamma_of(std::uint32_t node) const {
    return load_le<float>(record(node) + mse_bytes + qjl_bytes);
  }
  float norm_of(std::uint32_t node) const {
    return load_le<float>(record(node) + mse_bytes + qjl_bytes + 4);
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

  // Inner product and cosine score codes, decoded once. The light kernels are picked here,
  // so a build keeps the level in force when it started.
  const quantizer::scan::LightKernels light = quantizer::scan::light_kernels_for(simd_level());
  const auto sign_sum = light.sign_sum;
  auto codes = std::make_shared<CodeCopies>();
  const std::size_t n = static_cast<std::size_t>(q->n);
  codes->n = n;
  codes->qjl_bytes = f.layout.sign_bytes;
  codes->w = q->b - 1;
  const std::vector<float>& centroids = q->mse_quantizer.centroids;
  const bool narrow = codes->w <= quantizer::scan::kDotCodesMaxW;
  codes->mse_bytes = narrow ? f.layout.mse_bytes : 0;
  codes->stride = codes->mse_bytes + codes->qjl_bytes + 8;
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
    store_le<float>(copy + codes->qjl_bytes, f.layout.gamma(rec));
    store_le<float>(copy + codes->qjl_bytes + 4, f.layout.norm(rec));
  });
  const DistanceMetric metric = f.metric;
  const bool cosine = metric == DistanceMetric::kCosine;

  if (f.raw) {
    // u's raw vector as the query, each candidate's code scored against it: a short list with
    // the light scoring (its levels against the rotated query plus the sketch term), a longer
    // one with the fast scan straight from the mapping, whose table costs about as much to
    // build as a few light scores. The scan of the last u is kept per thread: the build asks
    // for the same u several times in a row. The cache is keyed by the state's control block,
    // which its weak_ptr keeps allocated, so a later build's state never passes for this one.
    //
    // Each node is prepared as a query once, on its first use as u, and kept, where the
    // prepared queries fit in kPreparedBudget bytes: the diversity rule scores each candidate
    // it checks against the kept neighbours, so a build asks for each node as u in many calls
    // that are not in a row, and preparing it each time (a raw read and two rotations) was a
    // large share of the build. The copies hold what prepare_ip_query_lite gives, so the
    // scores are the same bits with or without them. Their memory is reserved up front but
    // only the pages of nodes used are touched (an extension uses few of the old nodes).
    struct RawState {
      const LiveCodesFile* raw;
      RerankPrecision precision;
      std::vector<std::uint32_t> nodes;
      const std::uint8_t* records;
      std::size_t record_size;
      // Per node: q_rot then q_proj (2 n floats), the raw vector's norm (cosine) and the sum
      // of q_proj, valid once ready[node] is 2 (1 while a thread prepares it); null when over
      // the budget.
      std::unique_ptr<float[]> prepared;
      std::unique_ptr<double[]> a_norm;
      std::unique_ptr<float[]> proj_total;
      std::unique_ptr<std::atomic<std::uint8_t>[]> ready;
    };
    auto raw_state = std::make_shared<RawState>(
        RawState{f.raw, f.precision, slots, f.codes->data(), f.layout.size(), {}, {}, {}, {}});
    if (slots.size() * (2 * n * sizeof(float) + 16) <= kPreparedBudget) {
      RawState& st = *raw_state;
      // Not value-initialised: untouched pages are never committed.
      st.prepared.reset(new float[slots.size() * 2 * n]);
      st.a_norm.reset(new double[slots.size()]);
      st.proj_total.reset(new float[slots.size()]);
      st.ready.reset(new std::atomic<std::uint8_t>[slots.size()]);
      for (std::size_t i = 0; i < slots.size(); ++i) {
        st.ready[i].store(0, std::memory_order_relaxed);
      }
    }
    std::shared_ptr<const RawState> state = std::move(raw_state);
    const float qjl_scale = q->prepare_ip_query_lite(std::vector<double>(d, 0.0)).qjl_scale;
    constexpr std::size_t kScanFrom = 8;
    // Where a few records are scored one at a time with SIMD, the scan costs little to set up
    // and beats the light scoring for any count.
    const bool simd_few = quantizer::ScanQuery::few_records_simd(*q);
    const quantizer::RecordLayout scan_layout = f.layout.scan_layout();
    return {
        f.metric, [=](std::uint32_t u, std::span<const std::uint32_t> cand, std::span<double> out) {
          struct Cached {
            std::weak_ptr<const RawState> owner;
            std::uint32_t u = 0;
            std::vector<double> a;
            double a_norm = 0.0;
            std::optional<quantizer::PreparedIpQueryLite> lite;
            std::optional<quantizer::ScanQuery> scan;
          };
          thread_local Cached c;
          const bool same_owner = !c.owner.owner_before(state) && !state.owner_before(c.owner);
          bool cached = state->prepared != nullptr;
          if (!same_owner || c.u != u) {
            c.owner = state;
            c.u = u;
            c.lite.reset();
            c.scan.reset();
            c.a_norm = 0.0;
            if (!cached || state->ready[u].load(std::memory_order_acquire) != 2) {
              c.a.resize(d);
              read_raw(*state->raw, state->precision, state->nodes[u], c.a);
              if (cosine) {
                for (const double x : c.a) c.a_norm += x * x;
                c.a_norm = std::sqrt(c.a_norm);
              }
              if (cached) {
                // The first thread to claim u stores its copy; a thread that finds it being
                // stored prepares its own (the same values) this once.
                std::uint8_t expected = 0;
                const quantizer::PreparedIpQueryLite p = q->prepare_ip_query_lite(c.a);
                if (state->ready[u].compare_exchange_strong(expected, 1,
                                                            std::memory_order_acquire)) {
                  float* row = state->prepared.get() + std::size_t{u} * 2 * n;
                  std::copy(p.q_rot.begin(), p.q_rot.end(), row);
                  std::copy(p.q_proj.begin(), p.q_proj.end(), row + n);
                  float total = 0.0f;
                  for (const float x : p.q_proj) total += x;
                  state->proj_total[u] = total;
                  state->a_norm[u] = c.a_norm;
                  state->ready[u].store(2, std::memory_order_release);
                } else {
                  c.lite = p;
                }
              }
            } else {
              c.a_norm = state->a_norm[u];
            }
          }
          const auto finish = [&](std::size_t i, float s) {
            out[i] = filter::finish_code_score(metric, s, codes->norm_of(cand[i]), c.a_norm);
          };
          const bool want_scan = cand.size() >= kScanFrom || simd_few;
          // Without a stored copy of u (another thread was storing it) this call works from
          // c.lite, as without copies.
          if (cached && c.lite && state->ready[u].load(std::memory_order_acquire) != 2) {
            cached = false;
          }
          if (cached) {
            const float* row = state->prepared.get() + std::size_t{u} * 2 * n;
            if (!want_scan && !c.scan) {
              // The light scoring straight from the copies.
              const float total = state->proj_total[u];
              thread_local std::vector<float> dots;
              dots.resize(cand.size());
              codes->dots(light, row, cand, dots.data());
              for (std::size_t i = 0; i < cand.size(); ++i) {
                const std::uint32_t v = cand[i];
                float s = dots[i];
                if (signs && codes->gamma_of(v) != 0.0f) {
                  s += sign_sum(codes->bits_of(v), row + n, n, total) *
                       (qjl_scale * codes->gamma_of(v));
                }
                finish(i, s);
              }
              return;
            }
            if (!c.scan) {
              c.scan.emplace(*q, std::span(row, n), std::span(row + n, n), qjl_scale,
                             scan_layout);
            }
          } else {
            if (!c.lite) c.lite = q->prepare_ip_query_lite(c.a);
            if (!c.scan && want_scan) c.scan.emplace(*q, *c.lite, scan_layout);
          }
          if (c.scan) {
            thread_local std::vector<const std::uint8_t*> recs;
            thread_local std::vector<float> scores;
            recs.resize(cand.size());
            scores.resize(cand.size());
            for (std::size_t i = 0; i < cand.size(); ++i) {
              recs[i] = state->records + std::size_t{state->nodes[cand[i]]} * state->record_size;
            }
            c.scan->score_few(recs, scores);
            for (std::size_t i = 0; i < cand.size(); ++i) finish(i, scores[i]);
            return;
          }
          const quantizer::PreparedIpQueryLite& prepared = *c.lite;
          float proj_total = 0.0f;
          for (const float x : prepared.q_proj) proj_total += x;
          thread_local std::vector<float> dots;
          dots.resize(cand.size());
          codes->dots(light, prepared.q_rot.data(), cand, dots.data());
          for (std::size_t i = 0; i < cand.size(); ++i) {
            const std::uint32_t v = cand[i];
            float s = dots[i];
            if (signs && codes->gamma_of(v) != 0.0f) {
              s += sign_sum(codes->bits_of(v), prepared.q_proj.data(), n, proj_total) *
                   (prepared.qjl_scale * codes->gamma_of(v));
            }
            finish(i, s);
          }
        }};
  }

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
