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
#include <vector>

namespace vx {

namespace blas_threads_detail {

struct openblas {
    int (*get)();
    void (*set)(int);
};

inline int collect(struct dl_phdr_info* info, size_t, void* out) {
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
        void* s = dlsym(handle, n[1]);
        if (g && s) {
            static_cast<std::vector<openblas>*>(out)->push_back(
                {reinterpret_cast<int (*)()>(g), reinterpret_cast<void (*)(int)>(s)});
            break;
        }
    }
    dlclose(handle);  // the library stays loaded: it was loaded before
    return 0;
}

struct state {
    std::mutex lock;
    std::vector<openblas> libraries;
    std::vector<int> saved;
    int depth = 0;
    bool found = false;
};

// Made when the module is loaded, not on first use: a fork from another
// thread during a first use would leave the child a one-time initialisation
// that no thread of its own finishes.
inline state global_state;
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
            dl_iterate_phdr(blas_threads_detail::collect, &s.libraries);
            s.found = true;
        }
        if (s.depth++ == 0) {
            s.saved.clear();
            for (const auto& l : s.libraries) {
                s.saved.push_back(l.get());
                l.set(1);
            }
        }
    }
    ~single_threaded_blas() {
        auto& s = blas_threads_detail::global();
        std::lock_guard<std::mutex> g(s.lock);
        if (--s.depth == 0)
            for (size_t i = 0; i < s.libraries.size(); ++i)
                if (s.saved[i] > 1) s.libraries[i].set(s.saved[i]);
    }
    single_threaded_blas(const single_threaded_blas&) = delete;
    single_threaded_blas& operator=(const single_threaded_blas&) = delete;
};

}  // namespace vx
