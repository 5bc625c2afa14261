// The process's pools of worker threads (see pool.hpp): built once into a
// shared library that every extension module links, so that all modules of
// both instruction-set levels share one set of workers, one count of awake
// workers and one load check.
//
// Everything with state is set up when the library is loaded (at the import
// of the first module, before any worker exists): a fork from another thread
// can then never leave the child a one-time initialisation that a thread of
// the parent had begun and no thread of the child would finish.
#include "pool.hpp"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace vx::pool_detail {
namespace {

class pool;

inline int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// After spinning a worker keeps looking for work for up to `yield_micros`,
// but yields its processor between looks: to whatever else is ready to run
// there (another process, or a thread of the same call that the scheduler
// queued behind it), and otherwise it goes on at once. Calls made one after
// another then find their workers running, each on a processor of its own; a
// worker woken from its sleep is not always put on an idle processor (the
// scheduler may queue it behind a busy thread of the same call for
// milliseconds), and a call that hands each thread one part of its work then
// takes twice as long.
// Only while the machine has processors to spare, though: where other
// processes are ready to run, yielding gives them the processor only in
// part, and a worker that sleeps leaves it to them entirely.
constexpr uint64_t yield_micros = 3000;

// Pause instructions per microsecond: a pause takes a few to a hundred and
// more cycles depending on the processor.
double measure_pauses_per_micro() {
    using clock = std::chrono::steady_clock;
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = clock::now();
        for (int i = 0; i < 2000; ++i) _mm_pause();
        double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count());
        best = std::min(best, std::max(ns, 1.0) / 2000.0);
    }
    return 1000.0 / best;
}

uint32_t measure_max_threads();

// An open interrupt channel (see channel_opened in pool.hpp).
struct open_channel {
    uint64_t key;
    pthread_t owner;  // the thread whose call opened it
    channel_objects objects;
};

// What the whole process shares, made when the library is loaded.
struct process_state {
    // What a thread knows of its part in calls: its pool slot, whether it
    // is running an item, and the pool it holds for a call of its own. Kept
    // in POSIX thread-specific values rather than C++ thread_local
    // variables, whose storage in a library loaded at run time is allocated
    // per thread on first use (which leak checkers cannot always follow).
    pthread_key_t slot_key, held_key;  // slot: (slot << 1) | running an item
    double pauses_per_micro;
    uint64_t spin_pauses;  // pauses in spin_micros
    uint32_t max_threads;
    pool* pools;
    // Workers of all pools that are not asleep in the kernel.
    std::atomic<int> awake{0};
    // Whether the machine has processors to spare (see refresh_spare), and
    // when that was last read (-1: never).
    std::atomic<bool> spare{false};
    std::atomic<int64_t> spare_checked{-1};
    std::atomic<bool> fork_hooks{false};
    // Oldest first; changed only with the interpreter lock held.
    std::vector<open_channel> channels;
    uint64_t last_channel_key = 0;

    process_state();
};

extern process_state* const state;

inline uintptr_t slot_word() { return reinterpret_cast<uintptr_t>(pthread_getspecific(state->slot_key)); }
inline void set_slot_word(uintptr_t w) { pthread_setspecific(state->slot_key, reinterpret_cast<void*>(w)); }
inline void set_slot(uint32_t slot) { set_slot_word((uintptr_t(slot) << 1) | (slot_word() & 1)); }
inline bool in_item() { return slot_word() & 1; }
inline void set_in_item(bool on) { set_slot_word((slot_word() & ~uintptr_t(1)) | uintptr_t(on)); }
inline pool* held() { return static_cast<pool*>(pthread_getspecific(state->held_key)); }
inline void set_held(pool* p) { pthread_setspecific(state->held_key, p); }

inline bool processors_to_spare() { return state->spare.load(std::memory_order_relaxed); }

// Whether the machine has processors to spare: true if the threads of other
// processes that are ready to run (the kernel's count in /proc/loadavg, less
// this process's awake workers and the calling thread) take fewer than half
// the processors this process may use. The calling thread of a parallel call
// refreshes it, at most every few milliseconds (so that no descriptor is
// ever open outside a call); workers only read it. False until read, and
// when the file cannot be read.
void refresh_spare() {
    constexpr int64_t period = 5000;
    const int64_t now = now_micros();
    int64_t last = state->spare_checked.load(std::memory_order_relaxed);
    if ((last >= 0 && now - last < period) ||
        !state->spare_checked.compare_exchange_strong(last, now, std::memory_order_relaxed))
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
                const int others = running - state->awake.load(std::memory_order_relaxed) - 1;
                result = 2 * others < usable;
            }
        }
    }
    state->spare.store(result, std::memory_order_relaxed);
}

// Waits until `word` no longer holds `seen` (a worker's wait): spins (unless
// `spin` is false), then, if the machine has processors to spare, looks
// between yields, then sleeps. `sleeping` tells the thread that changes the
// word to wake this one.
void wait_change(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeping, bool spin) {
    const uint64_t spins = spin ? state->spin_pauses : 0;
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
    state->awake.fetch_sub(1, std::memory_order_relaxed);
    while (word.load(std::memory_order_seq_cst) == seen) futex_wait(&word, seen);
    state->awake.fetch_add(1, std::memory_order_relaxed);
    sleeping.store(0, std::memory_order_relaxed);
}

struct alignas(64) worker_state {
    std::atomic<uint32_t> bell{0};      // advanced by the caller to hand out a round
    std::atomic<uint32_t> sleeping{0};  // the worker sleeps on bell
    std::atomic<uint32_t> working{0};   // the worker is taking or running items
};

constexpr uint32_t closed = UINT32_MAX;  // no item can be taken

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
    void run(item_fn fn, void* context, uint32_t items, uint64_t rounds, uint32_t helpers, between_fn between,
             void* between_context) {
        const uint32_t saved_slot = uint32_t(slot_word() >> 1);
        set_slot(0);
        refresh_spare();
        for (uint64_t r = 0; r < rounds; ++r) {
            // In a child forked from inside this call (by a signal handler
            // that the caller ran) the workers are gone: the caller does the
            // rest alone, with whatever workers a call of its own between two
            // rounds has started in the child since.
            helpers = std::min(helpers, started_);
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
            if (!between(between_context, r)) break;
        }
        set_slot(saved_slot);
    }

    // Before a fork by the thread that holds the pool: no worker takes
    // another item, and none is left inside one.
    void quiesce() {
        paused_.store(true, std::memory_order_seq_cst);
        for (uint32_t w = 0; w < started_; ++w)
            while (workers_[w].working.load(std::memory_order_seq_cst)) {
                const timespec nap{0, 20000};
                nanosleep(&nap, nullptr);
            }
    }
    void resume() { paused_.store(false, std::memory_order_seq_cst); }

    // In the child after fork(): the workers are gone with the parent's
    // threads, and the pool is free.
    void reset_after_fork() {
        orphan_after_fork();
        busy_.store(false, std::memory_order_relaxed);
        claim_.store(closed, std::memory_order_relaxed);
        caller_sleeping_.store(0, std::memory_order_relaxed);
    }
    // The same for the pool that the forking thread holds, whose call goes
    // on in the child: its round stays as it is (no worker was inside an
    // item), and the call holds the pool until it returns.
    void orphan_after_fork() {
        started_ = 0;
        workers_ = nullptr;  // the parent's states may be mid-change; leak them
        paused_.store(false, std::memory_order_relaxed);
    }

  private:
    // Takes and runs items of the current round until none is left. Any
    // thread of the call.
    void take_items(uint32_t worker_index = 0) {
        for (;;) {
            if (worker_index != 0 && paused_.load(std::memory_order_seq_cst)) return;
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
        const uint64_t spins = state->spin_pauses;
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
        pthread_setname_np(pthread_self(), "vexor-worker");
        state->awake.fetch_add(1, std::memory_order_relaxed);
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
            // working is set before take_items reads paused_, and a fork's
            // quiesce sets paused_ before it reads working: one of the two
            // sees the other.
            me.working.store(1, std::memory_order_seq_cst);
            take_items(index + 1);
            me.working.store(0, std::memory_order_seq_cst);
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
    std::atomic<bool> paused_{false};
    alignas(64) std::atomic<uint32_t> done_{0};
    std::atomic<uint32_t> caller_sleeping_{0};
};

// A few pools, so that parallel calls from several threads of a program each
// get workers of their own.
constexpr int pool_count = 4;

uint32_t measure_max_threads() {
    const int procs = std::max(1, omp_get_num_procs());
    const int limit = std::max(1, omp_get_thread_limit());
    return uint32_t(std::min({procs, limit, int(pool::max_workers) + 1}));
}

void after_fork_in_parent() {
    if (pool* p = held()) p->resume();
}

void after_fork_in_child() {
    pool* mine = held();
    for (int i = 0; i < pool_count; ++i) {
        pool& p = state->pools[i];
        if (&p == mine)
            p.orphan_after_fork();
        else
            p.reset_after_fork();
    }
    state->awake.store(0, std::memory_order_relaxed);
}

process_state::process_state() {
    pthread_key_create(&slot_key, nullptr);
    pthread_key_create(&held_key, nullptr);
    pauses_per_micro = measure_pauses_per_micro();
    spin_pauses = uint64_t(pauses_per_micro * double(spin_micros)) + 1;
    max_threads = measure_max_threads();
    pools = new pool[pool_count];  // never freed: workers may outlive static destruction
    channels.reserve(16);
    pthread_atfork(nullptr, after_fork_in_parent, after_fork_in_child);
}

// Made at load; never destroyed (workers may run past static destruction).
process_state* const state = new process_state;

}  // namespace

void run(item_fn fn, void* context, uint32_t items, uint64_t rounds, uint32_t threads, between_fn between,
         void* between_context) {
    if (items == 0 || rounds == 0) return;
    threads = std::min({threads, items, state->max_threads});
    auto serial = [&] {
        const uint32_t saved = uint32_t(slot_word() >> 1);
        set_slot(0);
        for (uint64_t r = 0; r < rounds; ++r) {
            for (uint32_t t = 0; t < items; ++t) fn(context, t, r);
            if (!between(between_context, r)) break;
        }
        set_slot(saved);
    };
    if (threads <= 1 || in_item()) return serial();
    // A call made between two rounds of the thread's own call runs on the
    // pool that call holds.
    pool* chosen = held();
    const bool nested = chosen != nullptr;
    for (int i = 0; i < pool_count && !chosen; ++i)
        if (state->pools[i].try_acquire()) chosen = &state->pools[i];
    if (!chosen) return serial();
    const uint32_t helpers = std::min(threads - 1, chosen->ensure_workers(threads - 1));
    if (helpers > 0) {
        struct item_context {
            item_fn fn;
            void* context;
        } inner{fn, context};
        auto thunk = [](void* c, uint32_t item, uint64_t round) {
            const item_context& ic = *static_cast<item_context*>(c);
            set_in_item(true);
            ic.fn(ic.context, item, round);
            set_in_item(false);
        };
        set_held(chosen);
        chosen->run(thunk, &inner, items, rounds, helpers, between, between_context);
    }
    if (!nested) {
        set_held(nullptr);
        chosen->release();
    }
    if (helpers == 0) serial();
}

uint32_t slot() { return uint32_t(slot_word() >> 1); }
uint32_t max_threads() { return state->max_threads; }
uint64_t pauses_for(uint64_t micros) { return uint64_t(state->pauses_per_micro * double(micros)) + 1; }

bool holds_pool() { return held() != nullptr; }
void quiesce_for_fork() {
    if (pool* p = held()) p->quiesce();
}

bool claim_fork_hooks() {
    bool expected = false;
    return state->fork_hooks.compare_exchange_strong(expected, true);
}
void release_fork_hooks() { state->fork_hooks.store(false); }

uint64_t channel_opened(void* read_end, void* write_end) {
    const uint64_t key = ++state->last_channel_key;
    state->channels.push_back({key, pthread_self(), {read_end, write_end, nullptr, nullptr}});
    return key;
}

void channel_installed(uint64_t key, void* set_wakeup_fd, void* previous_fd) {
    for (open_channel& c : state->channels)
        if (c.key == key) {
            c.objects.set_wakeup_fd = set_wakeup_fd;
            c.objects.previous_fd = previous_fd;
            return;
        }
}

void channel_closed(uint64_t key) {
    std::vector<open_channel>& all = state->channels;
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it->key == key) {
            all.erase(it);
            return;
        }
}

bool take_orphaned_channel(channel_objects* channel) {
    std::vector<open_channel>& all = state->channels;
    const pthread_t me = pthread_self();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (!pthread_equal(it->owner, me)) {
            *channel = it->objects;
            all.erase(it);
            return true;
        }
    return false;
}

}  // namespace vx::pool_detail
