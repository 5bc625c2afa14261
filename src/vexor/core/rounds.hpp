// Rounds of work in one parallel region: every logical thread does its part
// of round r, all threads meet, the calling thread alone runs a step between
// rounds (a signal poll, say), all meet again, and round r + 1 starts.
//
// Opening one region per round would do the same, but at the end of every
// region OpenMP's threads spin before they sleep; with rounds of a
// millisecond or less on a machine with more runnable threads than cores,
// that spinning takes the cores from the threads still working and a round
// costs many times its work. The barrier here spins briefly and then sleeps
// in the kernel (std::atomic::wait), so waiting threads give their core away.
#pragma once
#include "parallel.hpp"

#include <immintrin.h>

#include <atomic>
#include <cstdint>

namespace vx {

// A reusable barrier whose waiters sleep after a short spin. Its size is set
// once, by one thread, before the threads first meet (for instance before an
// OpenMP barrier at the start of the region).
class sleeping_barrier {
  public:
    sleeping_barrier() = default;
    sleeping_barrier(const sleeping_barrier&) = delete;

    void set_size(uint32_t n) { n_ = n; }

    void wait() {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
            // The count is reset before the new generation is published, so a
            // thread that passes and arrives at the next barrier counts anew.
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
            generation_.notify_all();
            return;
        }
        for (int spin = 0; spin < 256; ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            _mm_pause();
        }
        while (generation_.load(std::memory_order_acquire) == generation)
            generation_.wait(generation, std::memory_order_acquire);
    }

  private:
    uint32_t n_ = 1;
    std::atomic<uint32_t> arrived_{0};
    std::atomic<uint32_t> generation_{0};
};

// For r = 0 .. rounds - 1: body(t, r) for every logical thread t in [0, T)
// (each granted thread taking t, t + granted, ... as run_team does), then
// between(r) on the calling thread once every part of the round is done;
// between returns false to end the rounds there. At most `max_physical`
// threads start. `body` and `between` must not throw.
template <class Body, class Between>
inline void run_team_rounds(uint32_t T, uint64_t rounds, Body&& body, Between&& between,
                            uint64_t max_physical = UINT64_MAX) {
    if (T == 0 || rounds == 0) return;
    const int physical =
        int(std::max<uint64_t>(1, std::min<uint64_t>({T, uint64_t(physical_thread_cap()), max_physical})));
    sleeping_barrier meet;
    std::atomic<bool> go_on{true};
#pragma omp parallel num_threads(physical)
    {
        const uint32_t granted = uint32_t(omp_get_num_threads());
        const uint32_t me = uint32_t(omp_get_thread_num());
#pragma omp single
        meet.set_size(granted);  // the single's closing barrier publishes the size
        for (uint64_t r = 0; r < rounds; ++r) {
            for (uint64_t t = me; t < T; t += granted) body(uint32_t(t), r);
            meet.wait();
            if (me == 0) go_on.store(between(r), std::memory_order_relaxed);
            meet.wait();
            if (!go_on.load(std::memory_order_relaxed)) break;
        }
    }
}

}  // namespace vx
