// `csr_tocsc`: CSR to CSC over position words. Entries keep their row order
// within each column, duplicates in their storage order; every thread count
// gives the serial result.
#include "frame.hpp"
#include "none_resolve.hpp"

#include <memory>
#include <vector>

namespace {

using namespace vx;

[[noreturn]] void raise_length(const char* name, size_t len, const char* what, long long need) {
    raise_value_error(format("%s has %zu entries but %s is %lld", name, len, what, need));
}

template <class I>
std::string offsets_message(const I* Ap, uint64_t r, I nnz) {
    return format("Ap must rise from 0 to Ap[n_row] = %lld without falling, but Ap[%llu] is %lld and Ap[%llu] is %lld",
                  (long long)nnz, (unsigned long long)r, (long long)Ap[r], (unsigned long long)(r + 1),
                  (long long)Ap[r + 1]);
}

template <class I>
std::string column_message(const I* Aj, uint64_t k, uint32_t n_col) {
    return format("Aj[%llu] is %lld, outside the columns [0, %u)", (unsigned long long)k, (long long)Aj[k], n_col);
}

// Row r's entries lie within [0, nnz) and its offsets do not fall.
template <class I>
inline bool row_ok(const I* Ap, uint64_t r, I nnz) {
    return Ap[r] <= Ap[r + 1] && Ap[r + 1] <= nnz;
}

// Turns the column counts bp[0, n_col) into column starts (an exclusive prefix
// sum in the index type) and closes bp with nnz.
template <class I>
void column_starts(I* bp, uint64_t n_col, I nnz) {
    I cumsum = 0;
    for (uint64_t c = 0; c < n_col; ++c) {
        const I count = bp[c];
        bp[c] = cumsum;
        cumsum += count;
    }
    bp[n_col] = nnz;
}

// Scatter of rows [r0, r1) into B through per-column write cursors.
//
// With many columns the cursors of a plain scatter touch a different cache
// line with nearly every entry. Instead, entries are first staged by column
// group (256 columns each) in a buffer, and a group is written out when its
// stage is full: its writes then fall into few lines, each filled while in
// cache. A column belongs to one group and every group is written out in
// staging order, so each column still receives its entries in row order and
// the result is exactly that of the plain scatter. Every stage is written out
// before a row r with r % 8192 == 8191 ends (where a poll may stop the
// scatter), so rows up to r are then complete.
template <class I, class P>
class column_scatter {
  public:
    static constexpr uint32_t group_shift = 8;
    static constexpr uint64_t max_staged = uint64_t(1) << 20;

    // Staging pays off from 2048 columns on, with room for at least 64
    // entries per group; `entries` (those of the rows to scatter) bounds the
    // buffer.
    column_scatter(uint64_t n_col, uint64_t entries) {
        const uint64_t groups = (n_col + (uint64_t(1) << group_shift) - 1) >> group_shift;
        const uint64_t cap = std::min(max_staged, entries) / std::max<uint64_t>(groups, 1);
        if (n_col <= 2048 || cap < 64) return;
        groups_ = groups;
        cap_ = cap;
        col_.reset(new uint32_t[groups * cap_]);
        row_.reset(new I[groups * cap_]);
        pos_.reset(new P[groups * cap_]);
        fill_.reset(new uint64_t[groups]());
    }

    // poll(r) after each row r with r % 8192 == 8191; true stops the scatter.
    template <class Poll>
    void run(const I* ap, const I* aj, const P* ax, uint64_t r0, uint64_t r1, I* cursor, I* bi, P* bx, Poll&& poll) {
        if (!groups_) {
            for (uint64_t r = r0; r < r1; ++r) {
                for (I k = ap[r]; k < ap[r + 1]; ++k) {
                    const I dest = cursor[aj[k]]++;
                    bi[dest] = I(r);
                    bx[dest] = ax[k];
                }
                if (csrops::poll_due(r) && poll(r)) return;
            }
            return;
        }
        for (uint64_t r = r0; r < r1; ++r) {
            for (I k = ap[r]; k < ap[r + 1]; ++k) {
                const uint32_t c = uint32_t(aj[k]);
                const uint64_t g = c >> group_shift;
                uint64_t f = fill_[g];
                if (f == cap_) {
                    write_out(g, cursor, bi, bx);
                    f = 0;
                }
                const uint64_t slot = g * cap_ + f;
                col_[slot] = c;
                row_[slot] = I(r);
                pos_[slot] = ax[k];
                fill_[g] = f + 1;
            }
            if (csrops::poll_due(r)) {
                write_out_all(cursor, bi, bx);
                if (poll(r)) return;
            }
        }
        write_out_all(cursor, bi, bx);
    }

  private:
    void write_out(uint64_t g, I* cursor, I* bi, P* bx) {
        const uint64_t base = g * cap_, n = fill_[g];
        for (uint64_t i = 0; i < n; ++i) {
            const I dest = cursor[col_[base + i]]++;
            bi[dest] = row_[base + i];
            bx[dest] = pos_[base + i];
        }
        fill_[g] = 0;
    }
    void write_out_all(I* cursor, I* bi, P* bx) {
        for (uint64_t g = 0; g < groups_; ++g) write_out(g, cursor, bi, bx);
    }

    uint64_t groups_ = 0, cap_ = 0;
    std::unique_ptr<uint32_t[]> col_;
    std::unique_ptr<I[]> row_;
    std::unique_ptr<P[]> pos_;
    std::unique_ptr<uint64_t[]> fill_;
};

// The parallel path (interpreter lock released): three regions of T
// threads; errors are recorded in `reg`.
template <class I, class P>
void parallel_tocsc(uint32_t T, uint32_t n_row, uint32_t n_col, const I* ap, const I* aj, const P* ax, I* bp, I* bi,
                    P* bx, I nnz, std::vector<std::vector<uint32_t>>& thread_col_counts,
                    std::vector<std::unique_ptr<I[]>>& thread_col_offsets,
                    std::vector<std::pair<uint64_t, uint64_t>>& row_ranges,
                    std::vector<std::unique_ptr<column_scatter<I, P>>>& scatters, csrops::region& reg) {
    using U = std::make_unsigned_t<I>;
    // Region 1: count the entries of each column within each thread's rows,
    // checking the offsets and the columns on the way.
    csrops::for_row_ranges(T, ap, uint64_t(n_row) + 1, [&](uint32_t t, uint64_t start, uint64_t end) {
        row_ranges[t] = {start, end};
        try {
            thread_col_counts[t].resize(n_col);
            thread_col_offsets[t].reset(new I[n_col]);
            scatters[t].reset(new column_scatter<I, P>(n_col, uint64_t(ap[end]) - uint64_t(ap[start])));
        } catch (...) {
            reg.record_current_exception();
            return;
        }
        uint32_t* counts = thread_col_counts[t].data();
        // A 32-bit counter can only wrap when the thread holds more than
        // 2^32 - 1 entries.
        const bool may_wrap = start < end && ap[start] >= 0 && ap[end] <= nnz &&
                              uint64_t(ap[end] - ap[start]) > UINT32_MAX;
        if (start < end && ap[start] < 0) {
            reg.record_error(PyExc_ValueError, offsets_message(ap, start > 0 ? start - 1 : 0, nnz));
            return;
        }
        for (uint64_t r = start; r < end; ++r) {
            if (!row_ok(ap, r, nnz)) {
                reg.record_error(PyExc_ValueError, offsets_message(ap, r, nnz));
                return;
            }
            for (I k = ap[r]; k < ap[r + 1]; ++k) {
                const I c = aj[k];
                if (U(c) >= n_col) {
                    reg.record_error(PyExc_ValueError, column_message(aj, uint64_t(k), n_col));
                    return;
                }
                if (may_wrap && counts[c] == UINT32_MAX) {
                    reg.record_error(PyExc_ValueError,
                                      format("column %lld holds more than 4294967295 entries within the rows of "
                                             "one thread; use more threads",
                                             (long long)c));
                    return;
                }
                ++counts[c];
            }
        }
    });
    if (!reg.running()) return;
    // The ranges must cover the rows once, in order; they do whenever Ap
    // does not fall, and the threads checked the rows inside them.
    for (uint32_t t = 0; t < T; ++t) {
        const uint64_t expected = t == 0 ? 0 : row_ranges[t - 1].second;
        if (row_ranges[t].first != expected || row_ranges[t].second < row_ranges[t].first ||
            (t + 1 == T && row_ranges[t].second != n_row)) {
            uint64_t r = 0;
            while (r + 1 < n_row && row_ok(ap, r, nnz)) ++r;
            reg.record_error(PyExc_ValueError, offsets_message(ap, r, nnz));
            return;
        }
    }
    // Region 2: column totals, and each thread's start within each column
    // relative to the column's start (a prefix over the threads).
    if (n_col > 0) {
        run_team(T, [&](uint32_t t) {
            constexpr uint64_t block = 256;
            I sums[block];
            const range cr = static_split(n_col, t, T);
            for (uint64_t c0 = cr.begin; c0 < cr.end; c0 += block) {
                const uint64_t width = std::min(block, cr.end - c0);
                std::fill(sums, sums + width, I(0));
                for (uint32_t u = 0; u < T; ++u) {
                    const uint32_t* counts = thread_col_counts[u].data() + c0;
                    I* offsets = thread_col_offsets[u].get() + c0;
                    for (uint64_t c = 0; c < width; ++c) {
                        offsets[c] = sums[c];
                        sums[c] += I(counts[c]);
                    }
                }
                std::copy(sums, sums + width, bp + c0);
            }
        });
    }
    column_starts(bp, n_col, nnz);
    // Region 3: scatter each thread's rows through its cursors.
    run_team(T, [&](uint32_t t) {
        I* cursor = thread_col_offsets[t].get();
        for (uint64_t c = 0; c < n_col; ++c) cursor[c] += bp[c];
        const auto [start, end] = row_ranges[t];
        scatters[t]->run(ap, aj, ax, start, end, cursor, bi, bx, [&](uint64_t r) { return reg.poll_parallel(r); });
    });
}

template <class I, class P>
PyObject* csr_tocsc(args& a) {
    using U = std::make_unsigned_t<I>;
    const uint32_t n_row = a.u32(0);
    const uint32_t n_col = a.u32(1);
    auto Ap = a.array_or_none<const I>(2);
    auto Aj = a.array_or_none<const I>(3);
    auto Ax = a.array_or_none<const P>(4);
    auto Bp = a.array_or_none<I>(5);
    auto Bi = a.array_or_none<I>(6);
    auto Bx = a.array_or_none<P>(7);
    const uint32_t num_threads = a.u32(8);

    // Sizes first, before anything is written.
    if (Ap.size() < uint64_t(n_row) + 1) raise_length("Ap", Ap.size(), "n_row + 1", (long long)n_row + 1);
    if (Bp.size() < uint64_t(n_col) + 1) raise_length("Bp", Bp.size(), "n_col + 1", (long long)n_col + 1);
    if (Ap[0] != 0) raise_value_error(format("Ap[0] is %lld, not 0", (long long)Ap[0]));
    const I nnz = Ap[n_row];
    if (nnz < 0) raise_value_error(offsets_message(Ap.data(), 0, nnz));
    for (auto [name, len] : {std::pair{"Aj", Aj.size()}, {"Ax", Ax.size()}, {"Bi", Bi.size()}, {"Bx", Bx.size()}})
        if (uint64_t(nnz) > len) raise_length(name, len, "nnz = Ap[n_row]", (long long)nnz);

    const I* ap = Ap.data();
    const I* aj = Aj.data();
    const P* ax = Ax.data();
    I* bp = Bp.data();
    I* bi = Bi.data();
    P* bx = Bx.data();
    const uint32_t T = threads_for(num_threads, n_row);

    if (T <= 1) {
        for (uint64_t r = 0; r < n_row; ++r)  // before Bp is written
            if (!row_ok(ap, r, nnz)) raise_value_error(offsets_message(ap, r, nnz));
        std::fill(bp, bp + n_col, I(0));
        for (uint64_t r = 0; r < n_row; ++r) {
            for (I k = ap[r]; k < ap[r + 1]; ++k) {
                const I c = aj[k];
                if (U(c) >= n_col) raise_value_error(column_message(aj, uint64_t(k), n_col));
                ++bp[c];
            }
        }
        column_starts(bp, n_col, nnz);
        column_scatter<I, P>(n_col, uint64_t(nnz)).run(ap, aj, ax, 0, n_row, bp, bi, bx, [](uint64_t r) {
            csrops::poll_serial(r);
            return false;
        });
        for (uint64_t c = n_col; c > 0; --c) bp[c] = bp[c - 1];
        bp[0] = 0;
        return none();
    }

    // Per-thread column counts and write cursors; the outer arrays are made
    // here (MemoryError at once), the inner ones by their own thread.
    std::vector<std::vector<uint32_t>> thread_col_counts(T);
    std::vector<std::unique_ptr<I[]>> thread_col_offsets(T);
    std::vector<std::pair<uint64_t, uint64_t>> row_ranges(T);
    std::vector<std::unique_ptr<column_scatter<I, P>>> scatters(T);
    csrops::region reg;
    {
        nogil unlocked;
        parallel_tocsc(T, n_row, n_col, ap, aj, ax, bp, bi, bx, nnz, thread_col_counts, thread_col_offsets, row_ranges,
                       scatters, reg);
    }
    reg.finish();
    return none();
}

void add(PyObject* m) {
    function_builder f(m, "csr_tocsc", {"n_row", "n_col", "Ap", "Aj", "Ax", "Bp", "Bi", "Bx", "num_threads"}, {2, 4});
    // None for Ap or Ax: Aj, Bp and Bi decide the index type, Bx the position type.
    struct tag;
    using resolver = csrops::none_resolver<tag>;
    resolver::implied() = {{3, 0}, {5, 0}, {6, 0}, {7, 1}};
    for_each_type(index_types{}, [&]<class I>() {
        for_each_type(position_types{}, [&]<class P>() {
            f.add({dtype_v<I>, dtype_v<P>}, csr_tocsc<I, P>);
            resolver::add({dtype_v<I>, dtype_v<P>});
        });
    });
    f.resolve(resolver::resolve).done();
}

VEXOR_MODULE_PART(90, add);

}  // namespace
