// tmmscale: normalisation factors of samples by the weighted trimmed mean of
// log expression ratios (TMM). Every sample of a dense samples x genes count
// matrix is compared gene by gene with a reference sample; genes with a zero
// in either, or too low an average log expression, are dropped, both tails of
// the log ratios and of the average log expressions are trimmed by rank, and
// the remaining log ratios are averaged with inverse-variance weights. The
// factors are rescaled to geometric mean 1 and multiplied by the library sizes.
// All arithmetic is single precision.
#include "core/module.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <utility>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

using namespace vx;

// ---- average ranks ---------------------------------------------------------------------

// A float32 as an unsigned key whose order is the values' order (-0 just
// before +0, NaNs at both ends): a total order, so the sort is well defined on
// any input.
inline uint32_t order_key(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
inline float key_value(uint32_t key) {
    const uint32_t b = (key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key;
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Sorts the words of `a` by their upper 32 bits (least significant digit
// first, 11 bits per pass, skipping passes in which all keys share a digit);
// `tmp` is scratch of the same size.
void radix_sort_keys(uint64_t* a, uint64_t* tmp, uint32_t n) {
    constexpr int digit_bits = 11;
    constexpr uint32_t buckets = 1u << digit_bits;
    static_assert(3 * digit_bits >= 32);
    uint32_t count[3][buckets] = {};
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t key = uint32_t(a[k] >> 32);
        ++count[0][key & (buckets - 1)];
        ++count[1][(key >> digit_bits) & (buckets - 1)];
        ++count[2][key >> (2 * digit_bits)];
    }
    uint64_t* src = a;
    uint64_t* dst = tmp;
    for (int pass = 0; pass < 3; ++pass) {
        const int shift = 32 + pass * digit_bits;
        uint32_t* c = count[pass];
        if (c[uint32_t(src[0] >> shift) & (buckets - 1)] == n) continue;  // one digit for all
        uint32_t sum = 0;
        for (uint32_t b = 0; b < buckets; ++b) {
            const uint32_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (uint32_t k = 0; k < n; ++k) dst[c[uint32_t(src[k] >> shift) & (buckets - 1)]++] = src[k];
        std::swap(src, dst);
    }
    if (src != a) std::memcpy(a, src, size_t(n) * sizeof(uint64_t));
}

// On return the words of `keys` are (order key << 32 | position) in ascending
// order of value, and indices[0 .. n) the positions in that order; equal
// values may end in any order, which the ranks below do not see.
void argsort(const float* values, uint32_t* indices, uint64_t* keys, uint64_t* scratch, uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) keys[k] = (uint64_t(order_key(values[k])) << 32) | k;
    radix_sort_keys(keys, scratch, n);
    for (uint32_t k = 0; k < n; ++k) indices[k] = uint32_t(keys[k]);
}

// ranks[k] = the 1-based rank of values[k], tied values sharing the mean of
// the ranks they span. A run of ties continues while a value does not compare
// unequal to the run's first value. n >= 1.
void rankdata(const float* values, uint32_t* indices, uint64_t* keys, uint64_t* scratch, float* ranks, uint32_t n) {
    argsort(values, indices, keys, scratch, n);
    uint32_t a = 0;
    while (a < n) {
        const float v = key_value(uint32_t(keys[a] >> 32));
        uint32_t e = a + 1;
        while (e < n) {
            const float x = key_value(uint32_t(keys[e] >> 32));
            if (x < v || v < x) break;
            ++e;
        }
        const float rank = float(a + e + 1) * 0.5f;
        for (uint32_t k = a; k < e; ++k) ranks[indices[k]] = rank;
        a = e;
    }
}

// ---- per-sample factor ---------------------------------------------------------------------

template <class N>
inline bool zero_or_nan(N v) {
    if constexpr (std::is_floating_point_v<N>)
        return v == N(0) || std::isnan(v);
    else
        return v == N(0);
}

// float32 -> uint32 truncation toward zero as the hardware's 64-bit
// conversion gives it (negative products wrap, NaN and huge ones give 0),
// without undefined behaviour.
inline uint32_t trunc_u32(float p) {
    if (!(p > -9.2e18f && p < 9.2e18f)) return 0;
    return uint32_t(int64_t(p));
}

// Work arrays of one thread, num_genes elements each, reused for every sample.
template <class N>
struct sample_work {
    std::unique_ptr<float[]> logR, absE, logR_rank, absE_rank;
    std::unique_ptr<N[]> counts, ref_counts;
    std::unique_ptr<uint32_t[]> indices;
    std::unique_ptr<uint64_t[]> keys, scratch;
    explicit sample_work(size_t g)
        : logR(new float[g]), absE(new float[g]), logR_rank(new float[g]), absE_rank(new float[g]),
          counts(new N[g]), ref_counts(new N[g]), indices(new uint32_t[g]), keys(new uint64_t[g]),
          scratch(new uint64_t[g]) {}
};

template <class N, class L>
struct tmm_call {
    const N* X;
    uint32_t num_genes;
    uint32_t ref_sample;
    const L* library_size;
    float logratio_trim, sum_trim, A_cutoff;
    const float* inverse_relative_library_size;
    const float* log_normalized_X_ref;
    float inverse_ref_library_size;

    float factor(uint32_t i, sample_work<N>& w) const {
        const float inverse_library_size = 1.0f / float(library_size[i]);
        const float irl = inverse_relative_library_size[i];
        const N* obs_row = X + size_t(i) * num_genes;
        const N* ref_row = X + size_t(ref_sample) * num_genes;
        uint32_t n = 0;
        bool large_enough_logR = false;
        for (uint32_t g = 0; g < num_genes; ++g) {
            const N ref = ref_row[g], obs = obs_row[g];
            if (zero_or_nan(ref) || zero_or_nan(obs)) continue;
            const float fobs = float(obs);
            const float absE = (std::log2(fobs * inverse_library_size) + log_normalized_X_ref[g]) * 0.5f;
            if (!(absE > A_cutoff)) continue;
            const float logR = std::log2(fobs * irl / float(ref));
            // trimmed means are defined on finite log ratios and expressions
            // only (infinite counts or library sizes give none)
            if (!std::isfinite(absE) || !std::isfinite(logR)) continue;
            w.logR[n] = logR;
            w.absE[n] = absE;
            w.counts[n] = obs;
            w.ref_counts[n] = ref;
            ++n;
            if (std::fabs(logR) >= 1e-6f) large_enough_logR = true;
        }
        if (!large_enough_logR) return 1.0f;
        rankdata(w.logR.get(), w.indices.get(), w.keys.get(), w.scratch.get(), w.logR_rank.get(), n);
        rankdata(w.absE.get(), w.indices.get(), w.keys.get(), w.scratch.get(), w.absE_rank.get(), n);
        const uint32_t tL = trunc_u32(float(n) * logratio_trim);
        const float loL = float(tL + 1), hiL = float(n - tL);
        const uint32_t tS = trunc_u32(float(n) * sum_trim);
        const float loS = float(tS + 1), hiS = float(n - tS);
        const float total_inverse_library_size = inverse_library_size + inverse_ref_library_size;
        float weighted_sum = 0.0f, total_weight = 0.0f;
        for (uint32_t k = 0; k < n; ++k) {
            const float rL = w.logR_rank[k], rS = w.absE_rank[k];
            if (!(loL <= rL && rL <= hiL && loS <= rS && rS <= hiS)) continue;
            const float variance = 1.0f / float(w.counts[k]) + 1.0f / float(w.ref_counts[k]) - total_inverse_library_size;
            const float weight = 1.0f / variance;
            weighted_sum += weight * w.logR[k];
            total_weight += weight;
        }
        if (total_weight == 0.0f || std::isnan(total_weight)) return 1.0f;
        const float f = std::exp2(weighted_sum / total_weight);
        // A factor that is not a finite positive number (degenerate weights)
        // would turn every sample's result into 0, inf or NaN through the
        // geometric-mean rescale; such a sample keeps the neutral factor.
        if (!(f > 0.0f) || !std::isfinite(f)) return 1.0f;
        return f;
    }
};

[[noreturn]] void raise_empty(const char* what) {
    raise_value_error(format("cannot create a work array from a null pointer: X has 0 %s", what));
}

template <class N, class L>
PyObject* calc_tmmscale(args& a) {
    auto X = a.array<const N>(0, 2);
    const float logratio_trim = a.f32(1);
    const float sum_trim = a.f32(2);
    const float A_cutoff = a.f32(3);
    const uint32_t ref_sample = a.u32(4);
    auto tmmscale = a.array<float>(5);
    auto library_size = a.array<L>(6);  // requested writable, only read
    const uint32_t num_threads = a.u32(7);

    const size_t rows = X.rows(), cols = X.cols();
    if (rows == 0) raise_empty("samples");
    if (cols == 0) raise_empty("genes");
    if (rows > UINT32_MAX || cols > UINT32_MAX)
        raise_value_error(format("X has %zu samples and %zu genes but at most %u of each are supported", rows, cols,
                                 UINT32_MAX));
    // A trim is the fraction cut from each end of the ranks: 0.5 cuts
    // everything (that keeps its meaning); NaN, negative or larger fractions
    // would wrap the rank windows.
    for (auto [name, trim] : {std::pair{"logratio_trim", logratio_trim}, std::pair{"sum_trim", sum_trim}})
        if (!(trim >= 0.f && trim <= 0.5f))
            raise_value_error(format("%s is %s but must lie in [0, 0.5]", name, format_number(double(trim), "").c_str()));
    const uint32_t num_samples = uint32_t(rows), num_genes = uint32_t(cols);
    if (ref_sample >= num_samples)
        raise_value_error(format("ref_sample is %u but X has %u samples", ref_sample, num_samples));
    if (tmmscale.size() < num_samples)
        raise_value_error(format("tmmscale has %zu entries but X has %u samples", tmmscale.size(), num_samples));
    if (library_size.size() < num_samples)
        raise_value_error(
            format("library_size has %zu entries but X has %u samples", library_size.size(), num_samples));

    // Reference quantities, once per call.
    std::unique_ptr<float[]> inverse_relative_library_size(new float[num_samples]);
    std::unique_ptr<float[]> log_normalized_X_ref(new float[num_genes]);
    const float ref_library_size = float(library_size[ref_sample]);
    for (uint32_t i = 0; i < num_samples; ++i)
        inverse_relative_library_size[i] = ref_library_size / float(library_size[i]);
    const float inverse_ref_library_size = 1.0f / ref_library_size;
    const N* ref_row = X.data() + size_t(ref_sample) * num_genes;
    for (uint32_t g = 0; g < num_genes; ++g)
        log_normalized_X_ref[g] = std::log2(float(ref_row[g]) * inverse_ref_library_size);

    const tmm_call<N, L> call{X.data(),      num_genes, ref_sample,
                              library_size.data(), logratio_trim, sum_trim,
                              A_cutoff,      inverse_relative_library_size.get(), log_normalized_X_ref.get(),
                              inverse_ref_library_size};
    float* out = tmmscale.data();
    const uint32_t T = uint32_t(std::min<uint64_t>(num_threads, num_samples));
    if (T <= 1) {
        sample_work<N> w(num_genes);
        for (uint32_t i = 0; i < num_samples; ++i) out[i] = call.factor(i, w);
    } else {
        stop_state stop;
        {
            nogil unlocked;
            run_team_guarded(T, stop, [&](uint32_t t) {
                sample_work<N> w(num_genes);
                const range r = proportional_split(num_samples, t, T);
                for (uint64_t i = r.begin; i < r.end; ++i) out[i] = call.factor(uint32_t(i), w);
            });
        }
        stop.raise_if_failed();
    }

    // Geometric mean of the factors to 1, then times the library sizes.
    float log_sum = 0.0f;
    for (uint32_t i = 0; i < num_samples; ++i) log_sum += std::log(out[i]);
    const float scale = std::exp(-log_sum / float(num_samples));
    for (uint32_t i = 0; i < num_samples; ++i) out[i] *= scale;
    for (uint32_t i = 0; i < num_samples; ++i) out[i] *= float(library_size[i]);
    return none();
}

using library_size_types = type_list<int64_t, uint64_t, float, double>;

void add_calc_tmmscale(PyObject* m) {
    function_builder f(m, "calc_tmmscale",
                       {"X", "logratio_trim", "sum_trim", "A_cutoff", "ref_sample", "tmmscale", "library_size",
                        "num_threads"},
                       {0, 6});
    for_each_type(numeric_types{}, [&]<class N>() {
        for_each_type(library_size_types{}, [&]<class L>() {
            std::string key = std::string("calc_tmmscale[const ") + c_name<N>() + "[:, ::1]," + c_name<L>() + "[::1]]";
            f.add({dtype_v<N>, dtype_v<L>}, calc_tmmscale<N, L>, key);
        });
    });
    f.done();
}

void module_exec(PyObject* m) { add_calc_tmmscale(m); }

}  // namespace

VEXOR_DEFINE_MODULE("Weighted trimmed-mean normalisation factors of samples.")
