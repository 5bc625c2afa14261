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
// One set of pools and workers serves the whole process: every module, at
// both instruction-set levels, links the small shared library built from
// pool.cpp (libvexorpool.so, installed in the package beside the level
// directories and found through the modules' run path), which holds the
// pools, their workers, the count of awake workers and the load check. So a
// process never keeps more than P - 1 workers per concurrently calling
// thread, however many modules it uses, and a call in one module sees the
// workers another module's call left looking for work as its own.
// Workers are started on first use and kept for the life of the process, as
// an OpenMP runtime keeps its pool; after fork() the child starts its own.
// Their signals are blocked, so signals reach the interpreter's main thread.
// A call made while every pool is busy (other threads of the program are in
// parallel calls), or from inside an item, runs its items itself, in order.
//
// This header is the library's interface (and is also compiled into it);
// everything with state lives in pool.cpp.
#pragma once

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#define VEXOR_POOL_API __attribute__((visibility("default")))

namespace vx {

namespace pool_detail {

using item_fn = void (*)(void* context, uint32_t item, uint64_t round);
using between_fn = bool (*)(void* context, uint64_t round);

// Runs fn(context, item, round) for every item of every round, on a pool of
// the process if one is free (see run_rounds below for the contract).
VEXOR_POOL_API void run(item_fn fn, void* context, uint32_t items, uint64_t rounds, uint32_t threads,
                        between_fn between, void* between_context);

// The running thread's pool slot (see team_slot).
VEXOR_POOL_API uint32_t slot();

// The most threads worth running one call's items (see max_team_threads).
VEXOR_POOL_API uint32_t max_threads();

// Pause instructions in `micros` microseconds, measured when the library
// was loaded.
VEXOR_POOL_API uint64_t pauses_for(uint64_t micros);

// Forks from inside a parallel call. A thread that forks while it is the
// caller of a parallel call (a signal handler run between two rounds, or
// while the thread polls for signals inside an item) continues that call in
// the child, where its workers are gone. Before the fork, the forking thread
// calls quiesce_for_fork() (without the interpreter lock, since a worker may
// need it to finish its item): workers of the pool it holds take no further
// items and it waits until none is inside one, so every item is either done
// or not yet taken, and in the child the caller takes all that remain. The
// workers resume in the parent once the fork is done. True if the calling
// thread holds a pool.
VEXOR_POOL_API bool holds_pool();
VEXOR_POOL_API void quiesce_for_fork();

// The process's hooks around fork() are installed once: the first caller
// gets true (and calls release_fork_hooks() if installing them failed).
VEXOR_POOL_API bool claim_fork_hooks();
VEXOR_POOL_API void release_fork_hooks();

// The interrupt channels open in the process, kept for a child that another
// thread forks while calls have their channels open (see interrupt.hpp):
// those calls never finish in the child, so the child itself puts back the
// wake-up descriptor that the oldest installed one replaced and closes their
// sockets. One record for every module of both levels. Every function is
// called with the interpreter lock held; a channel is entered and changed
// without releasing it, and a thread forks holding it, so a child inherits
// the record whole.
//
// A channel's Python objects, borrowed: its call keeps them alive until it
// has removed its entry (set_wakeup_fd lives for the process).
struct channel_objects {
    void* read_end;       // the sockets
    void* write_end;
    void* set_wakeup_fd;  // signal.set_wakeup_fd, and the descriptor (an int)
    void* previous_fd;    // that it returned: both null until installed
};
// Records the sockets of a channel of the calling thread; returns its key
// (never 0).
VEXOR_POOL_API uint64_t channel_opened(void* read_end, void* write_end);
// The channel's write end is the wake-up descriptor now, in place of
// previous_fd.
VEXOR_POOL_API void channel_installed(uint64_t key, void* set_wakeup_fd, void* previous_fd);
VEXOR_POOL_API void channel_closed(uint64_t key);
// In a child, on the thread that forked: removes the oldest channel of any
// other thread of the parent and gives its objects; false when none is
// left. The forking thread's own channels stay: its calls go on in the
// child.
VEXOR_POOL_API bool take_orphaned_channel(channel_objects* channel);

// How long a thread with nothing to do spins before it sleeps: long enough to
// catch the next round of a call whose caller runs a short serial step
// between rounds (waking a sleeping thread costs tens of microseconds on an
// idle machine, every round), short enough that a thread waiting for work
// that is not coming soon gives its core to whoever wants it.
inline constexpr uint64_t spin_micros = 200;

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

// Changes nothing but wakes the thread waiting on `word` if it sleeps; call
// after changing the word (sequentially consistent, pairing with a waiter
// that sets `sleeping` before it reads the word and sleeps).
inline void wake_if_sleeping(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleeping, int count = 1) {
    if (sleeping.load(std::memory_order_seq_cst)) futex_wake(&word, count);
}

}  // namespace pool_detail

// The pool slot of the running thread inside an item: 0 for the calling
// thread, 1 .. P - 1 for workers. Scratch kept per physical thread is indexed
// by it (sized by the P that the call was given).
inline uint32_t team_slot() { return pool_detail::slot(); }

// The most threads worth running one call's items: the processors this
// process may use, and no more than OMP_THREAD_LIMIT allows. Items beyond it
// are taken in turn by the threads that run. Fixed when the library is
// loaded: scratch sized by it before a call must fit the call's threads.
inline uint32_t max_team_threads() { return pool_detail::max_threads(); }

// Runs body(item, round) for every item in [0, items) of every round in
// [0, rounds), with up to `threads` threads (the calling thread among them);
// between(round) runs on the calling thread after each round and ends the
// call by returning false. Item 0 runs on the calling thread. Neither may
// throw, and an item must not wait for another item.
template <class Body, class Between>
inline void run_rounds(uint32_t items, uint64_t rounds, uint32_t threads, Body&& body, Between&& between) {
    if (items == 0 || rounds == 0) return;
    using B = std::remove_reference_t<Body>;
    using W = std::remove_reference_t<Between>;
    pool_detail::run(
        [](void* context, uint32_t item, uint64_t round) { (*static_cast<B*>(context))(item, round); },
        const_cast<void*>(static_cast<const void*>(&body)), items, rounds, threads,
        [](void* context, uint64_t round) -> bool { return (*static_cast<W*>(context))(round); },
        const_cast<void*>(static_cast<const void*>(&between)));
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
