// The threads that run the modules' parallel work, and how a call hands work
// to them.
//
// A call divides its work into T logical parts ("items"). The calling thread
// and up to P - 1 worker threads take items from a shared counter, each the
// next one not yet taken, until none is left; the call is over when every item
// is done. What an item computes depends on its index alone, so results do not
// depend on which thread ran it or on how many threads took part.
//
// Why not one OpenMP parallel region per call: a region's end waits for every
// thread of its team, including one that the scheduler has not yet run, and
// afterwards libgomp's threads spin for milliseconds before they sleep. On a
// machine where other processes compete for the cores, both turn a call of a
// fraction of a millisecond into tens of milliseconds, and a call made of many
// short rounds into seconds: the spinning threads take the cores from the
// threads still working. Here:
//   - the caller never waits for a thread that has not started: whoever is
//     running takes the items, so a thread the scheduler delays holds back
//     only the item it is working on;
//   - a thread with nothing to do spins for a fifth of a millisecond (long
//     enough to catch the next round of a call whose rounds come quickly),
//     then, if the machine has processors to spare, looks for work between
//     yields of its processor for a few milliseconds (so that calls made one
//     after another find it running), and then sleeps in the kernel until it
//     is handed work;
//   - a call may be made of rounds (run_rounds): between two rounds the caller
//     alone runs a step, and the workers wait for the next round in the same
//     way, without a new team start.
//
// Workers are started on first use and kept for the life of the process, as
// an OpenMP runtime keeps its pool; after fork() the child starts its own.
// Their signals are blocked, so signals reach the interpreter's main thread.
// A call made while every pool is busy (another thread of the program is in a
// parallel call), or from inside an item, runs its items itself, in order.
#pragma once

#include <fcntl.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace vx {

namespace pool_detail {

class pool;

// What a thread knows of its part in calls: its pool slot, whether it is
// running an item, and the pool it holds for a call of its own. Kept in
// POSIX thread-specific values rather than C++ thread_local variables, whose
// storage in a module loaded at run time is allocated per thread on first
// use (which leak checkers cannot always follow); no allocation is needed.
struct thread_keys {
    pthread_key_t slot, held;  // slot: (slot << 1) | running an item
    thread_keys() {
        pthread_key_create(&slot, nullptr);
        pthread_key_create(&held, nullptr);
    }
};
inline const thread_keys& keys() {
    static const thread_keys k;
    return k;
}
inline uintptr_t slot_word() { return reinterpret_cast<uintptr_t>(pthread_getspecific(keys().slot)); }
inline void set_slot_word(uintptr_t w) { pthread_setspecific(keys().slot, reinterpret_cast<void*>(w)); }
inline void set_slot(uint32_t slot) { set_slot_word((uintptr_t(slot) << 1) | (slot_word() & 1)); }
inline bool in_item() { return slot_word() & 1; }
inline void set_in_item(bool on) { set_slot_word((slot_word() & ~uintptr_t(1)) | uintptr_t(on)); }
inline pool* held() { return static_cast<pool*>(pthread_getspecific(keys().held)); }
inline void set_held(pool* p) { pthread_setspecific(keys().held, p); }

}  // namespace pool_detail

// The pool slot of the running thread inside an item: 0 for the calling
// thread, 1 .. P - 1 for workers. Scratch kept per physical thread is indexed
// by it (sized by the P that the call was given).
inline uint32_t team_slot() { return uint32_t(pool_detail::slot_word() >> 1); }

namespace pool_detail {

inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
// As futex_wait, returning after `nanos` nanoseconds at the latest.
inline void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, long nanos) {
    const timespec timeout{nanos / 1000000000, nanos % 1000000000};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}
inline void futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Pause instructions in `micros` microseconds (a pause takes a few to a
// hundred and more cycles depending on the processor), measured once.
inline uint64_t pauses_for(uint64_t micros) {
    static const double per_micro = [] {
        using clock = std::chrono::steady_clock;
        double best = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            auto t0 = clock::now();
            for (int i = 0; i < 2000; ++i) _mm_pause();
            double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count());
            best = std::min(best, std::max(ns, 1.0) / 2000.0);
        }
        return 1000.0 / best;
    }();
    return uint64_t(per_micro * double(micros)) + 1;
}

// How long a thread with nothing to do spins before it sleeps: long enough to
// catch the next round of a call whose caller runs a short serial step
// between rounds (waking a sleeping thread costs tens of microseconds on an
// idle machine, every round), short enough that a thread waiting for work
// that is not coming soon gives its core to whoever wants it.
inline constexpr uint64_t spin_micros = 200;

// After that a worker keeps looking for work for up to `yield_micros`, but
// yields its processor between looks: to whatever else is ready to run there
// (another process, or a thread of the same call that the scheduler queued
// behind it), and otherwise it goes on at once. Calls made one after another
// then find their workers running, each on a processor of its own; a worker
// woken from its sleep is not always put on an idle processor (the
// scheduler may queue it behind a busy thread of the same call for
// milliseconds), and a call that hands each thread one part of its work then
// takes twice as long.
// Only while the machine has processors to spare, though: where other
// processes are ready to run, yielding gives them the processor only in
// part, and a worker that sleeps leaves it to them entirely.
inline constexpr uint64_t yield_micros = 3000;

inline int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Workers of all pools that are not asleep in the kernel.
inline std::atomic<int>& awake_workers() {
    static std::atomic<int> count{0};
    return count;
}

// Whether the machine has processors to spare: true if the threads of other
// processes that are ready to run (the kernel's count in /proc/loadavg, less
// this process's awake workers and the calling thread) take fewer than half
// the processors this process may use. The calling thread of a parallel call
// refreshes it, at most every few milliseconds (so that no descriptor is
// ever open outside a call); workers only read it. False until read, and
// when the file cannot be read.
inline std::atomic<bool>& spare_processors() {
    static std::atomic<bool> spare{false};
    return spare;
}
inline bool processors_to_spare() { return spare_processors().load(std::memory_order_relaxed); }

inline void refresh_processors_to_spare() {
    static std::atomic<int64_t> checked{-1};  // when last read; -1: never
    constexpr int64_t period = 5000;
    const int64_t now = now_micros();
    int64_t last = checked.load(std::memory_order_relaxed);
    if ((last >= 0 && now - last < period) || !checked.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    bool result = false;
    if (const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC); fd >= 0) {
        char text[128];
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0) {
            text[n] = 0;
            // "0.52 0.58 0.59 3/467 12345": runnable / all
            int running = 0;
            if (std::sscanf(text, "%*f %*f %*f %d/", &running) == 1) {
                cpu_set_t allowed;
                const int usable =
                    sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
                const int others = running - awake_workers().load(std::memory_order_relaxed) - 1;
                result = 2 * others < usable;
            }
        }
    }
    spare_processors().store(result, std::memory_order_relaxed);
}

// Waits until `word` no longer holds `seen` (a worker's wait): spins (unless
// `spin` is false), then, if the machine has processors to spare, looks
// between yields, then sleeps. `sleeping` tells the thread
// that changes the word to wake this one.
inline void wait_change(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeping,
                        bool spin = true) {
    const uint64_t spins = spin ? pauses_for(spin_micros) : 0;
    for (uint64_t i = 0; i < spins; ++i) {
        if (word.load(std::memory_order_acquire) != seen) return;
        _mm_pause();
    }
    if (spin && processors_to_spare()) {
        const int64_t until = now_micros() + int64_t(yield_micros);
        do {
            for (int i = 0; i < 16; ++i) {
                if (word.load(std::memory_order_acquire) != seen) return;
                _mm_pause();
            }
            sched_yield();
        } while (now_micros() < until);
    }
    sleeping.store(1, std::memory_order_seq_cst);
    awake_workers().fetch_sub(1, std::memory_order_relaxed);
    while (word.load(std::memory_order_seq_cst) == seen) futex_wait(&word, seen);
    awake_workers().fetch_add(1, std::memory_order_relaxed);
    sleeping.store(0, std::memory_order_relaxed);
}

// Changes nothing but wakes the thread waiting on `word` if it sleeps; call
// after changing the word (sequentially consistent, pairing with wait_change).
inline void wake_if_sleeping(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleeping, int count = 1) {
    if (sleeping.load(std::memory_order_seq_cst)) futex_wake(&word, count);
}

struct alignas(64) worker_state {
    std::atomic<uint32_t> bell{0};      // advanced by the caller to hand out a round
    std::atomic<uint32_t> sleeping{0};  // the worker sleeps on bell
};

inline constexpr uint32_t closed = UINT32_MAX;  // no item can be taken

using item_fn = void (*)(void* context, uint32_t item, uint64_t round);

class pool {
  public:
    static constexpr uint32_t max_workers = 1023;

    // Tries to take the pool for one call; false if another call holds it.
    bool try_acquire() {
        bool expected = false;
        return busy_.compare_exchange_strong(expected, true, std::memory_order_acquire);
    }
    void release() { busy_.store(false, std::memory_order_release); }

    // Starts workers until `wanted` exist (or as many as the system gives);
    // returns how many exist. Pool held.
    uint32_t ensure_workers(uint32_t wanted) {
        wanted = std::min(wanted, max_workers);
        if (started_ >= wanted) return started_;
        if (!workers_) workers_ = new worker_state[max_workers];
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        while (started_ < wanted) {
            try {
                std::thread(&pool::worker_loop, this, started_).detach();
            } catch (...) {
                break;
            }
            ++started_;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started_;
    }

    // Runs `rounds` rounds of `items` items with `helpers` workers beside the
    // calling thread. Item 0 of every round runs on the calling thread. After
    // each round, between(round) runs on the calling thread (it may itself
    // run rounds on this pool); false ends the call. Pool held; helpers <=
    // started workers.
    template <class Between>
    void run(item_fn fn, void* context, uint32_t items, uint64_t rounds, uint32_t helpers, Between&& between) {
        const uint32_t saved_slot = team_slot();
        set_slot(0);
        refresh_processors_to_spare();
        for (uint64_t r = 0; r < rounds; ++r) {
            fn_ = fn;
            context_ = context;
            round_ = r;
            items_.store(items, std::memory_order_relaxed);
            caller_cpu_.store(sched_getcpu(), std::memory_order_relaxed);
            helpers_.store(helpers, std::memory_order_relaxed);
            done_.store(0, std::memory_order_relaxed);
            const uint64_t tag = uint64_t(++tag_) << 32;
            claim_.store(tag | 1, std::memory_order_seq_cst);
            // Every worker of the round sees its bell change at once if it is
            // spinning; a sleeping one needs a system call to wake, which
            // costs the waker tens of microseconds. The caller wakes two and
            // each woken worker two more (a tree), so that the caller starts
            // its own item after two calls at most.
            for (uint32_t w = 0; w < helpers; ++w) workers_[w].bell.fetch_add(1, std::memory_order_seq_cst);
            wake_children(0, helpers);
            fn(context, 0, r);
            done_.fetch_add(1, std::memory_order_seq_cst);
            take_items();
            wait_done(items);
            claim_.store(tag | closed, std::memory_order_relaxed);
            if (!between(r)) break;
        }
        set_slot(saved_slot);
    }

    // In the child after fork(): the workers are gone with the parent's
    // threads, and the pool is free.
    void reset_after_fork() {
        started_ = 0;
        workers_ = nullptr;  // the parent's states may be mid-change; leak them
        busy_.store(false, std::memory_order_relaxed);
        claim_.store(closed, std::memory_order_relaxed);
        caller_sleeping_.store(0, std::memory_order_relaxed);
    }

  private:
    // Takes and runs items of the current round until none is left. Any
    // thread of the call.
    void take_items(uint32_t worker_index = 0) {
        for (;;) {
            uint64_t word = claim_.load(std::memory_order_acquire);
            const uint32_t item = uint32_t(word);
            // A worker that reads items_ while the caller starts the next
            // round may see the new count; its claim then fails, because the
            // caller closes a round's counter before it changes the count.
            // The same holds for the number of workers the round asked for:
            // a worker beyond it takes nothing (the call sized its per-thread
            // scratch for that many).
            const uint32_t items = items_.load(std::memory_order_relaxed);
            if (item >= items || worker_index > helpers_.load(std::memory_order_relaxed)) return;
            if (!claim_.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                continue;
            // The claim succeeded in this round, which cannot end before the
            // item is reported: fn_, context_ and round_ are this round's.
            fn_(context_, item, round_);
            if (done_.fetch_add(1, std::memory_order_seq_cst) + 1 == items) wake_if_sleeping(done_, caller_sleeping_);
        }
    }

    // The caller, once no item is left to take: waits for the items that
    // other threads are still running.
    void wait_done(uint32_t items) {
        const uint64_t spins = pauses_for(spin_micros);
        for (uint64_t i = 0; i < spins; ++i) {
            if (done_.load(std::memory_order_acquire) == items) return;
            _mm_pause();
        }
        caller_sleeping_.store(1, std::memory_order_seq_cst);
        for (uint32_t d; (d = done_.load(std::memory_order_seq_cst)) != items;) futex_wait(&done_, d);
        caller_sleeping_.store(0, std::memory_order_relaxed);
    }

    // Wakes the sleeping workers among the two children of pool slot `slot`
    // (slot 0 is the caller, worker w has slot w + 1) in the wake tree.
    void wake_children(uint32_t slot, uint32_t helpers) {
        for (uint32_t child = 2 * slot; child < 2 * slot + 2 && child < helpers; ++child)
            wake_if_sleeping(workers_[child].bell, workers_[child].sleeping);
    }

    void worker_loop(uint32_t index) {
        awake_workers().fetch_add(1, std::memory_order_relaxed);
        set_slot(index + 1);
        worker_state& me = workers_[index];
        uint32_t seen = 0;
        bool spin = true;
        for (;;) {
            wait_change(me.bell, seen, me.sleeping, spin);
            seen = me.bell.load(std::memory_order_acquire);
            // pass the wake on while there are items left to take
            if (uint32_t(claim_.load(std::memory_order_relaxed)) < items_.load(std::memory_order_relaxed))
                wake_children(index + 1, helpers_.load(std::memory_order_relaxed));
            take_items(index + 1);
            // A worker that the scheduler has put on the caller's processor
            // runs only while the caller waits for it: it sleeps at once
            // rather than keep the caller from its next round.
            spin = sched_getcpu() != caller_cpu_.load(std::memory_order_relaxed);
        }
    }

    std::atomic<bool> busy_{false};
    uint32_t started_ = 0;
    worker_state* workers_ = nullptr;
    uint32_t tag_ = 0;
    // the current round, written by the caller before the round's counter opens
    item_fn fn_ = nullptr;
    void* context_ = nullptr;
    uint64_t round_ = 0;
    alignas(64) std::atomic<uint64_t> claim_{closed};  // round tag << 32 | next item
    std::atomic<uint32_t> items_{0};
    std::atomic<uint32_t> helpers_{0};
    std::atomic<int> caller_cpu_{-1};
    alignas(64) std::atomic<uint32_t> done_{0};
    std::atomic<uint32_t> caller_sleeping_{0};
};

// A few pools, so that parallel calls from several threads of a program each
// get workers of their own.
inline constexpr int pool_count = 4;

inline pool* pools() {
    static pool* all = [] {
        pool* p = new pool[pool_count];  // never freed: workers may outlive static destruction
        pthread_atfork(nullptr, nullptr, [] {
            for (int i = 0; i < pool_count; ++i) pools()[i].reset_after_fork();
        });
        return p;
    }();
    return all;
}

// A call from inside an item runs inline; a call made between two rounds of
// the thread's own call runs on the pool it holds (see thread_keys).

}  // namespace pool_detail

// The most threads worth running one call's items: the processors this
// process may use, and no more than OMP_THREAD_LIMIT allows. Items beyond it
// are taken in turn by the threads that run.
// Read once: scratch sized by it before a call must fit the call's threads.
inline uint32_t max_team_threads() {
    static const uint32_t cap = [] {
        const int procs = std::max(1, omp_get_num_procs());
        const int limit = std::max(1, omp_get_thread_limit());
        return uint32_t(std::min({procs, limit, int(pool_detail::pool::max_workers) + 1}));
    }();
    return cap;
}

// Runs body(item, round) for every item in [0, items) of every round in
// [0, rounds), with up to `threads` threads (the calling thread among them);
// between(round) runs on the calling thread after each round and ends the
// call by returning false. Item 0 runs on the calling thread. Neither may
// throw, and an item must not wait for another item.
template <class Body, class Between>
inline void run_rounds(uint32_t items, uint64_t rounds, uint32_t threads, Body&& body, Between&& between) {
    if (items == 0 || rounds == 0) return;
    threads = std::min({threads, items, max_team_threads()});
    auto serial = [&] {
        const uint32_t saved = team_slot();
        pool_detail::set_slot(0);
        for (uint64_t r = 0; r < rounds; ++r) {
            for (uint32_t t = 0; t < items; ++t) body(t, r);
            if (!between(r)) break;
        }
        pool_detail::set_slot(saved);
    };
    if (threads <= 1 || pool_detail::in_item()) return serial();
    pool_detail::pool* chosen = pool_detail::held();
    const bool nested = chosen != nullptr;
    for (int i = 0; i < pool_detail::pool_count && !chosen; ++i)
        if (pool_detail::pools()[i].try_acquire()) chosen = &pool_detail::pools()[i];
    if (!chosen) return serial();
    const uint32_t helpers = std::min(threads - 1, chosen->ensure_workers(threads - 1));
    if (helpers > 0) {
        using B = std::remove_reference_t<Body>;
        auto thunk = [](void* context, uint32_t item, uint64_t round) {
            pool_detail::set_in_item(true);
            (*static_cast<B*>(context))(item, round);
            pool_detail::set_in_item(false);
        };
        pool_detail::set_held(chosen);
        chosen->run(thunk, const_cast<void*>(static_cast<const void*>(&body)), items, rounds, helpers, between);
    }
    if (!nested) {
        pool_detail::set_held(nullptr);
        chosen->release();
    }
    if (helpers == 0) serial();
}

// Runs body(begin, end) over [0, n) in contiguous chunks handed to the next
// free thread, with up to `threads` threads: for loops whose results do not
// depend on how the range is cut. Chunks hold at least `min_chunk` elements
// and there are a few per thread, so that a thread the scheduler delays
// leaves little for the others to wait for.
template <class F>
inline void for_chunks(uint64_t n, uint32_t threads, uint64_t min_chunk, F&& body) {
    if (n == 0) return;
    threads = uint32_t(std::max<uint64_t>(1, std::min<uint64_t>({threads, n / std::max<uint64_t>(min_chunk, 1),
                                                                  max_team_threads()})));
    if (threads <= 1) return body(uint64_t(0), n);
    const uint64_t chunks = std::min<uint64_t>(uint64_t(threads) * 4, n / std::max<uint64_t>(min_chunk, 1));
    const uint64_t size = (n + chunks - 1) / chunks;
    const uint32_t items = uint32_t((n + size - 1) / size);
    run_rounds(items, 1, threads, [&](uint32_t c, uint64_t) { body(uint64_t(c) * size, std::min(n, uint64_t(c + 1) * size)); },
               [](uint64_t) { return false; });
}

}  // namespace vx
