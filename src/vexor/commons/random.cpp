// PCG32 random numbers of the C-level table: single-stream PCG32 (64-bit LCG
// state, XSH-RR output), Lemire's unbiased bounded integers, uniform floats in
// [0, 1] and standard normals by the cosine half of Box-Muller. The caller
// owns the state and passes it by address; nothing is kept here.
#include "../commons.hpp"

#include <bit>
#include <cmath>

namespace {

using namespace vx;

constexpr uint64_t pcg_multiplier = 6364136223846793005ULL;  // 0x5851F42D4C957F2D
constexpr uint64_t pcg_increment = 1442695040888963407ULL;   // 0x14057B7EF767814F
constexpr float two_to_minus_32 = 0x1p-32f;                   // bit pattern 0x2F800000
// The float32 nearest to 2*pi / 2^32: one multiplication turns a 32-bit draw
// into an angle.
const float two_pi_over_2_32 = std::bit_cast<float>(uint32_t(0x30C90FDB));

// One step: advances the state and returns the XSH-RR output of the old state.
inline uint32_t step(uint64_t* rng_state) {
    const uint64_t old = *rng_state;
    *rng_state = old * pcg_multiplier + pcg_increment;
    const uint32_t xorshifted = uint32_t(((old >> 18) ^ old) >> 27);
    const uint32_t rot = uint32_t(old >> 59);
    return std::rotr(xorshifted, int(rot));
}

// Start from state 0, step, add the seed, step again (no output).
uint64_t srand_entry(uint64_t seed) { return (seed + pcg_increment) * pcg_multiplier + pcg_increment; }

uint32_t rand_entry(uint64_t* rng_state) { return step(rng_state); }

// Lemire's multiply-and-shift with rejection: unbiased in [0, n); n = 0 makes
// one draw and gives 0 without dividing.
uint32_t randint_entry(uint32_t n, uint64_t* rng_state) {
    uint64_t m = uint64_t(step(rng_state)) * n;
    uint32_t low = uint32_t(m);
    if (low < n) {
        const uint32_t threshold = uint32_t(-n) % n;  // 2^32 mod n
        while (low < threshold) {
            m = uint64_t(step(rng_state)) * n;
            low = uint32_t(m);
        }
    }
    return uint32_t(m >> 32);
}

// float32(x) * 2^-32: 0 only for x = 0, exactly 1 for x >= 2^32 - 128.
inline float unit_float(uint32_t x) { return float(x) * two_to_minus_32; }

float random_uniform_entry(uint64_t* rng_state) { return unit_float(step(rng_state)); }

float random_normal_entry(uint64_t* rng_state) {
    float u1 = unit_float(step(rng_state));
    while (u1 == 0.0f) u1 = unit_float(step(rng_state));
    const uint32_t x2 = step(rng_state);
    const float r = std::sqrt(-2.0f * std::log(u1));
    const float theta = float(x2) * two_pi_over_2_32;
    return std::cos(theta) * r;
}

VEXOR_TABLE_PART(capi::entry_order::random_normal, [](capi::table_writer& w) {
    w.plain("random_normal", capi::random_float_t{random_normal_entry}, capi::random_float_sig);
});
VEXOR_TABLE_PART(capi::entry_order::random_uniform, [](capi::table_writer& w) {
    w.plain("random_uniform", capi::random_float_t{random_uniform_entry}, capi::random_float_sig);
});
VEXOR_TABLE_PART(capi::entry_order::srand, [](capi::table_writer& w) {
    w.plain("srand", capi::srand_t{srand_entry}, capi::srand_sig);
});
VEXOR_TABLE_PART(capi::entry_order::rand, [](capi::table_writer& w) {
    w.plain("rand", capi::rand_t{rand_entry}, capi::rand_sig);
});
VEXOR_TABLE_PART(capi::entry_order::randint, [](capi::table_writer& w) {
    w.plain("randint", capi::randint_t{randint_entry}, capi::randint_sig);
});

}  // namespace
