// Keeping the BLAS library to one thread while a call makes many small matrix
// products from threads of its own.
//
// OpenBLAS (the library behind SciPy's BLAS table) starts its own thread team
// inside every product above a small size. A call that already runs one product
// per thread of its own team, or that was asked for one thread, would otherwise
// oversubscribe the machine many times over (measured: 20x slower k-means
// passes on 8 cores). OpenBLAS's thread count is process-wide, so the limit is
// set when the first such call starts and restored when the last one ends,
// the same thing scikit-learn does around its k-means loop. Libraries other
// than OpenBLAS, or an OpenBLAS without the setter, are left alone.
#pragma once
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <mutex>
#include <type_traits>

namespace vx {

namespace blas_threads_detail {

struct openblas {
    int (*get)();
    void (*set)(int);
};

// OpenBLAS libraries held at most (a process has one or two: SciPy's, perhaps
// another's); any further one is left alone.
inline constexpr int max_libraries = 8;

struct state {
    std::mutex lock;
    openblas libraries[max_libraries] = {};
    int saved[max_libraries] = {};
    int count = 0;
    int depth = 0;
    bool found = false;
};

inline int collect(struct dl_phdr_info* info, size_t, void* out) {
    state& s = *static_cast<state*>(out);
    if (s.count == max_libraries) return 0;
    const char* path = info->dlpi_name;
    if (!path || !std::strstr(path, "openblas")) return 0;
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return 0;
    // SciPy's build prefixes its symbols; a plain build does not. The 64-bit
    // integer builds (suffix 64_) serve NumPy, not SciPy's BLAS table.
    static const char* const names[][2] = {{"scipy_openblas_get_num_threads", "scipy_openblas_set_num_threads"},
                                           {"openblas_get_num_threads", "openblas_set_num_threads"}};
    for (const auto& n : names) {
        void* g = dlsym(handle, n[0]);
        void* set = dlsym(handle, n[1]);
        if (g && set) {
            s.libraries[s.count++] = {reinterpret_cast<int (*)()>(g), reinterpret_cast<void (*)(int)>(set)};
            break;
        }
    }
    dlclose(handle);  // the library stays loaded: it was loaded before
    return 0;
}

// Built by the compiler, not when the module is loaded (loading a module runs
// none of its code, see core/registry.hpp) nor on first use (a fork from
// another thread during a first use would leave the child a one-time
// initialisation that no thread of its own finishes); never destroyed, as it
// holds nothing to free.
inline constinit state global_state;
static_assert(std::is_trivially_destructible_v<state>);
inline state& global() { return global_state; }

}  // namespace blas_threads_detail

// Holds every loaded OpenBLAS at one thread for its lifetime (nested and
// concurrent holders share one limit; the last one restores the counts).
class single_threaded_blas {
  public:
    single_threaded_blas() {
        auto& s = blas_threads_detail::global();
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.found) {
            dl_iterate_phdr(blas_threads_detail::collect, &s);
            s.found = true;
        }
        if (s.depth++ == 0) {
            for (int i = 0; i < s.count; ++i) {
                s.saved[i] = s.libraries[i].get();
                s.libraries[i].set(1);
            }
        }
    }
    ~single_threaded_blas() {
        auto& s = blas_threads_detail::global();
        std::lock_guard<std::mutex> g(s.lock);
        if (--s.depth == 0)
            for (int i = 0; i < s.count; ++i)
                if (s.saved[i] > 1) s.libraries[i].set(s.saved[i]);
    }
    single_threaded_blas(const single_threaded_blas&) = delete;
    single_threaded_blas& operator=(const single_threaded_blas&) = delete;
};

}  // namespace vx
