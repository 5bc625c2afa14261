// Community detection on a weighted graph at one resolution: local moving,
// refinement and aggregation, repeated until local moving changes nothing,
// then final labels with small communities dissolved into their neighbours'.
//
// The engine knows nothing of Python: a run takes the graph, its settings and
// a `Hooks` object with
//   bool poll()                                  true: stop the run (interrupted)
//   void progress(step, iteration, num_nodes)    one progress line
// and returns a run_result. Allocation failure throws std::bad_alloc; a hook
// may throw, and everything the run owns is released as the exception passes.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace vx::partition {

// PCG32 draws, bound from commons by the module.
using srand_fn = uint64_t (*)(uint64_t seed);
using randint_fn = uint32_t (*)(uint32_t n, uint64_t* rng_state);

template <class I>
struct graph {
    const float* data;
    const I* indices;
    const I* indptr;  // num_nodes + 1 offsets
};

struct settings {
    uint32_t num_cells;
    const uint32_t* neighbors;  // num_cells x k, or NULL when not given
    uint32_t k;
    uint32_t* final_communities;  // num_cells entries
    float resolution;
    uint32_t min_cluster_size;
    uint64_t seed;
    srand_fn srand;
    randint_fn randint;
};

enum class status {
    ok,              // labels written
    no_move,         // no node of the first graph could move
    too_large,       // a scanned neighbour index is >= num_cells
    self_neighbors,  // a scanned neighbour index equals the cell
    no_neighbors,    // a cell needs a neighbour but no neighbour matrix was given
    unplaceable,     // a cell of a dissolved community has no acceptable neighbour
};

struct run_result {
    status what;
    uint32_t num_final_communities;
    uint32_t cell;  // the cell of `unplaceable`
};

// Thrown out of a run when the poll hook asks it to stop.
struct run_interrupted {};

enum class step { move, refinement, aggregation };

inline constexpr uint32_t poll_interval_mask = (uint32_t(1) << 17) - 1;  // a poll every 131072 nodes

// An uninitialised array of n elements (n may be 0).
template <class T>
inline std::unique_ptr<T[]> uninitialised(uint64_t n) {
    if (n > uint64_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[n == 0 ? 1 : n]);
}
template <class T>
inline std::unique_ptr<T[]> zeroed(uint64_t n) {
    if (n > uint64_t(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[n == 0 ? 1 : n]());
}

template <class I, class Hooks>
class run {
  public:
    run(const graph<I>& g, const settings& s, Hooks& hooks) : s_(s), hooks_(hooks), g_(g) {}

    // The whole algorithm; num_cells must be at least 1.
    run_result go() {
        const uint32_t n = s_.num_cells;
        state_ = s_.srand(s_.seed);
        allocate(n);
        double total = 0;
        for (uint32_t i = 0; i < n; ++i) {
            double sum = 0;
            for (I q = g_.indptr[i], e = g_.indptr[i + 1]; q < e; ++q) sum += double(g_.data[q]);
            weighted_degrees_[i] = sum;
            communities_[i] = i;
            community_weights_[i] = sum;
            total += sum;
        }
        scaled_resolution_ = double(s_.resolution) / total;
        num_nodes_ = n;
        refined_ = s_.final_communities;
        for (iteration_ = 0;; ++iteration_) {
            // Nothing bounds the number of iterations, and on a graph that is
            // not symmetric they may never end; a poll per iteration keeps
            // such a run interruptible when its graphs are too small to
            // reach the polls of the node loops.
            if (iteration_ > 0) poll();
            hooks_.progress(step::move, iteration_, num_nodes_);
            if (!move_nodes()) break;
            hooks_.progress(step::refinement, iteration_, num_nodes_);
            refine();
            aggregate();
        }
        return final_labels();
    }

  private:
    const settings& s_;
    Hooks& hooks_;
    graph<I> g_;
    uint64_t state_ = 0;
    uint32_t iteration_ = 0, num_nodes_ = 0;
    double scaled_resolution_ = 0;

    std::unique_ptr<uint32_t[]> communities_, node_order_, queue_;
    std::unique_ptr<double[]> weighted_degrees_, community_weights_, refined_community_weights_,
        node_to_community_weights_;
    std::unique_ptr<uint64_t[]> bitset_;
    uint32_t queue_mask_ = 0;

    // refinement and aggregation
    uint32_t* refined_ = nullptr;  // the caller's labels in iteration 0, then refined_buffer_
    std::unique_ptr<uint32_t[]> refined_buffer_, community_node_indptr_;
    uint32_t num_refined_ = 0;
    struct graph_set {
        std::unique_ptr<float[]> data;
        std::unique_ptr<I[]> indices, indptr;
    } sets_[2];

    void allocate(uint32_t n) {
        communities_ = uninitialised<uint32_t>(n);
        node_order_ = uninitialised<uint32_t>(n);
        // The smallest power of two above n: the queue never holds more than n nodes.
        uint64_t size = uint64_t(n);
        size |= size >> 1, size |= size >> 2, size |= size >> 4, size |= size >> 8, size |= size >> 16;
        size += 1;
        queue_ = uninitialised<uint32_t>(size);
        queue_mask_ = uint32_t(size - 1);
        weighted_degrees_ = uninitialised<double>(n);
        community_weights_ = uninitialised<double>(n);
        refined_community_weights_ = uninitialised<double>(n);
        node_to_community_weights_ = zeroed<double>(n);
        bitset_ = zeroed<uint64_t>((uint64_t(n) + 63) / 64);
    }

    bool in_queue(uint32_t v) const { return (bitset_[v >> 6] >> (v & 63)) & 1; }
    void set_bit(uint32_t v) { bitset_[v >> 6] |= uint64_t(1) << (v & 63); }
    void clear_bit(uint32_t v) { bitset_[v >> 6] &= ~(uint64_t(1) << (v & 63)); }

    // Row range of node v, without the self-loop that aggregated rows start with.
    std::pair<uint64_t, uint64_t> row(uint32_t v) const {
        uint64_t start = uint64_t(g_.indptr[v]), end = uint64_t(g_.indptr[v + 1]);
        if (iteration_ > 0 && start < end && uint32_t(g_.indices[start]) == v) ++start;
        return {start, end};
    }

    // ---- local moving ----------------------------------------------------------------

    // Moves v to the neighbouring community of the best gain, if it beats
    // staying; queues the neighbours that the move concerns. True if v moved.
    bool evaluate(uint32_t v, uint32_t& queue_tail) {
        uint32_t* const communities = communities_.get();
        double* const to_community = node_to_community_weights_.get();
        double* const community_weights = community_weights_.get();
        const float* const data = g_.data;
        const I* const indices = g_.indices;
        const uint32_t community = communities[v];
        const double k = weighted_degrees_[v];
        const double community_weight = community_weights[community];
        const auto [start, end] = row(v);
        // Two steps of latency to hide: the community of the neighbour 16
        // entries ahead, then its scratch entry 8 entries ahead.
        for (uint64_t j = start; j < end; ++j) {
            if (j + 16 < end) __builtin_prefetch(&communities[uint32_t(indices[j + 16])]);
            if (j + 8 < end) __builtin_prefetch(&to_community[communities[uint32_t(indices[j + 8])]]);
            const uint32_t c = communities[uint32_t(indices[j])];
            to_community[c] += double(data[j]);
            __builtin_prefetch(&community_weights[c]);
        }
        const double s = k * scaled_resolution_;
        const double base_delta = std::fma(s, k - community_weight, to_community[community]);
        to_community[community] = 0;
        double best = base_delta;
        uint32_t new_community = community;
        for (uint64_t j = start; j < end; ++j) {
            const uint32_t c = communities[uint32_t(indices[j])];
            const double w = to_community[c];
            if (w > 0) {
                to_community[c] = 0;
                const double delta = std::fma(-s, community_weights[c], w);
                if (delta > best) {
                    best = delta;
                    new_community = c;
                }
            }
        }
        if (!(best > base_delta)) return false;
        communities[v] = new_community;
        community_weights[new_community] += k;
        community_weights[community] -= k;
        for (uint64_t j = start; j < end; ++j) {
            const uint32_t u = uint32_t(indices[j]);
            if (communities[u] != new_community && !in_queue(u)) {
                set_bit(u);
                queue_[queue_tail & queue_mask_] = u;
                ++queue_tail;
            }
        }
        return true;
    }

    void poll() {
        if (hooks_.poll()) throw run_interrupted{};
    }

    // Returns whether the first sweep moved any node.
    bool move_nodes() {
        const uint32_t n = num_nodes_;
        uint32_t* const order = node_order_.get();
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t j = s_.randint(i + 1, &state_);
            order[i] = order[j];
            order[j] = i;
        }
        uint32_t head = 0, tail = 0;
        bool any_moved = false;
        for (uint32_t p = 0; p < n; ++p) {
            if (p + 8 < n) {
                const uint32_t ahead = order[p + 8];
                __builtin_prefetch(&g_.indptr[ahead]);
                __builtin_prefetch(&weighted_degrees_[ahead]);
                __builtin_prefetch(&communities_[ahead]);
            }
            if (evaluate(order[p], tail)) any_moved = true;
            if ((p & poll_interval_mask) == poll_interval_mask) poll();
        }
        if (!any_moved) return false;
        while (head != tail) {
            const uint32_t v = queue_[head & queue_mask_];
            clear_bit(v);
            evaluate(v, tail);
            ++head;
            if ((head & poll_interval_mask) == poll_interval_mask) poll();
        }
        return true;
    }

    // ---- refinement ------------------------------------------------------------------

    // Splits every community into refined communities: each node still alone
    // joins the neighbouring refined community of its own community with the
    // best positive gain. Roots are numbered contiguously in node order into
    // original_to_contiguous (queue storage) and contiguous_to_original
    // (node_order storage). A root that another node has joined is marked in
    // `bitset` (clear outside this phase), not recognised by its weight.
    void refine() {
        const uint32_t n = num_nodes_;
        uint32_t* const refined = refined_;
        double* const refined_weights = refined_community_weights_.get();
        double* const to_community = node_to_community_weights_.get();
        const uint32_t* const communities = communities_.get();
        const double* const degrees = weighted_degrees_.get();
        uint32_t* const original_to_contiguous = queue_.get();
        uint32_t* const contiguous_to_original = node_order_.get();
        const float* const data = g_.data;
        const I* const indices = g_.indices;
        for (uint32_t i = 0; i < n; ++i) {
            refined[i] = i;
            refined_weights[i] = degrees[i];
        }
        uint32_t count = 0;
        auto number = [&](uint32_t root) {
            original_to_contiguous[root] = count;
            contiguous_to_original[count] = root;
            ++count;
        };
        for (uint32_t i = 0; i < n; ++i) {
            if (in_queue(i)) {  // joined by an earlier node: a root
                clear_bit(i);
                number(i);
                continue;
            }
            const auto [start, end] = row(i);
            for (uint64_t q = start; q < end; ++q) {
                if (q + 16 < end) __builtin_prefetch(&refined[uint32_t(indices[q + 16])]);
                to_community[refined[uint32_t(indices[q])]] += double(data[q]);
            }
            double best = 0;
            uint32_t candidate = i;
            if (start < end) {
                const double s = degrees[i] * scaled_resolution_;
                const uint32_t own = communities[i];
                for (uint64_t q = start; q < end; ++q) {
                    const uint32_t j = uint32_t(indices[q]);
                    const uint32_t c = refined[j];
                    const double w = to_community[c];
                    if (w > 0) {
                        to_community[c] = 0;
                        // A node's own singleton (reached through an entry of
                        // the node to itself) is never a candidate.
                        if (c != i && communities[j] == own) {
                            const double gain = std::fma(-s, refined_weights[c], w);
                            if (gain > best) {
                                best = gain;
                                candidate = c;
                            }
                        }
                    }
                }
            }
            if (best > 0) {
                refined[i] = candidate;
                refined_weights[candidate] += degrees[i];
                if (candidate > i) set_bit(candidate);
            } else {
                number(i);
            }
            if (((i + 1) & poll_interval_mask) == 0) poll();
        }
        num_refined_ = count;
    }

    // ---- aggregation -----------------------------------------------------------------

    void aggregate() {
        const uint32_t n = num_nodes_, R = num_refined_;
        uint32_t* const refined = refined_;
        const uint32_t* const original_to_contiguous = queue_.get();
        const uint32_t* const contiguous_to_original = node_order_.get();
        uint32_t* const communities = communities_.get();
        double* const degrees = weighted_degrees_.get();
        double* const to_community = node_to_community_weights_.get();
        if (iteration_ == 0) community_node_indptr_ = uninitialised<uint32_t>(uint64_t(R) + 1);
        uint32_t* const member_indptr = community_node_indptr_.get();

        std::fill(member_indptr, member_indptr + R, 0u);
        for (uint32_t i = 0; i < n; ++i) {
            refined[i] = original_to_contiguous[refined[i]];
            ++member_indptr[refined[i]];
        }
        for (uint32_t c = 0; c < R; ++c) {
            const uint32_t o = contiguous_to_original[c];
            communities[c] = communities[o];
            degrees[c] = refined_community_weights_[o];
        }
        hooks_.progress(step::aggregation, iteration_, n);
        if (iteration_ > 0)
            for (uint32_t cell = 0; cell < s_.num_cells; ++cell)
                s_.final_communities[cell] = refined[s_.final_communities[cell]];

        for (uint32_t c = 1; c < R; ++c) member_indptr[c] += member_indptr[c - 1];
        member_indptr[R] = n;
        uint32_t* const members = node_order_.get();
        for (uint32_t i = n; i-- > 0;) members[--member_indptr[refined[i]]] = i;

        graph_set& next = sets_[iteration_ & 1];
        if (iteration_ <= 1) {
            const uint64_t nnz = uint64_t(g_.indptr[n]);
            const uint64_t capacity = std::min<uint64_t>(uint64_t(R) * uint64_t(R), nnz);
            next.data = uninitialised<float>(capacity);
            next.indices = uninitialised<I>(capacity);
            next.indptr = uninitialised<I>(uint64_t(R) + 1);
        }
        float* const out_data = next.data.get();
        I* const out_indices = next.indices.get();
        I* const out_indptr = next.indptr.get();
        uint32_t* const touched = queue_.get();
        const float* const data = g_.data;
        const I* const indices = g_.indices;
        const I* const indptr = g_.indptr;
        // Entries of weight 0 contribute nothing and are passed over, so a
        // scratch entry is 0 exactly when its aggregated node is untouched.
        uint64_t written = 0;
        out_indptr[0] = 0;
        for (uint32_t c = 0; c < R; ++c) {
            uint32_t num_touched = 0;
            auto add = [&](uint32_t t, double w) {
                if (to_community[t] == 0) touched[num_touched++] = t;
                to_community[t] += w;
            };
            for (uint32_t m = member_indptr[c]; m < member_indptr[c + 1]; ++m) {
                const uint32_t v = members[m];
                if (m + 4 < member_indptr[c + 1]) __builtin_prefetch(&indptr[members[m + 4]]);
                uint64_t q = uint64_t(indptr[v]);
                const uint64_t end = uint64_t(indptr[v + 1]);
                if (iteration_ > 0 && q < end && uint32_t(indices[q]) == v) {
                    if (data[q] > 0) add(c, 2.0 * double(data[q]));
                    ++q;
                }
                for (; q < end; ++q) {
                    if (q + 16 < end) __builtin_prefetch(&refined[uint32_t(indices[q + 16])]);
                    if (data[q] > 0) add(refined[uint32_t(indices[q])], double(data[q]));
                }
            }
            const double self_loop = to_community[c] * 0.5;
            if (self_loop != 0) {
                out_data[written] = float(self_loop);
                out_indices[written] = I(c);
                ++written;
                to_community[c] = 0;
            }
            for (uint32_t p = 0; p < num_touched; ++p) {
                const uint32_t t = touched[p];
                if (t == c) continue;
                out_data[written] = float(to_community[t]);
                out_indices[written] = I(t);
                ++written;
                to_community[t] = 0;
            }
            out_indptr[c + 1] = I(written);
        }
        if (iteration_ == 0) {
            refined_buffer_ = uninitialised<uint32_t>(s_.num_cells);
            refined_ = refined_buffer_.get();
        }
        g_ = graph<I>{out_data, out_indices, out_indptr};
        num_nodes_ = R;
    }

    // ---- final labels ----------------------------------------------------------------

    run_result final_labels() {
        if (iteration_ == 0) return {status::no_move, 0, 0};
        const uint32_t n = s_.num_cells;
        uint32_t* const labels = s_.final_communities;
        const uint32_t* const communities = communities_.get();
        for (uint32_t c = 0; c < n; ++c) labels[c] = communities[labels[c]];
        // Tables in arrays that are free now: sizes by identifier, labels by
        // identifier, sizes by label.
        uint32_t* const sizes = node_order_.get();
        uint32_t* const original_to_contiguous = queue_.get();
        uint32_t* const contiguous_sizes = refined_buffer_.get();
        std::fill(sizes, sizes + n, 0u);
        for (uint32_t c = 0; c < n; ++c) ++sizes[labels[c]];
        // A minimum of 0 means 1: identifiers without cells are no communities.
        const uint64_t min_size = std::max<uint64_t>(1, s_.min_cluster_size);
        uint32_t count = 0;
        for (uint32_t x = 0; x < n; ++x)
            if (sizes[x] >= min_size) {
                original_to_contiguous[x] = count;
                contiguous_sizes[count] = sizes[x];
                ++count;
            }
        for (uint32_t c = 0; c < n; ++c) {
            const uint32_t x = labels[c];
            if (sizes[x] >= min_size) {
                labels[c] = original_to_contiguous[x];
                continue;
            }
            if (!s_.neighbors) return {status::no_neighbors, count, c};
            const uint32_t* const row = s_.neighbors + uint64_t(c) * s_.k;
            bool placed = false;
            for (uint32_t j = 0; j < s_.k && !placed; ++j) {
                const uint32_t u = row[j];
                if (u >= n) return {status::too_large, count, c};
                if (u == c) return {status::self_neighbors, count, c};
                const uint32_t y = labels[u];
                if (u < c) {
                    if (contiguous_sizes[y] >= min_size) {
                        labels[c] = y;
                        placed = true;
                    }
                } else if (sizes[y] >= min_size) {
                    labels[c] = original_to_contiguous[y];
                    placed = true;
                }
            }
            if (!placed) return {status::unplaceable, count, c};
        }
        return {status::ok, count, 0};
    }
};

template <class I, class Hooks>
inline run_result run_partition(const graph<I>& g, const settings& s, Hooks& hooks) {
    run<I, Hooks> r(g, s, hooks);
    return r.go();
}

}  // namespace vx::partition
