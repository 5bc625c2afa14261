// The entry point PyInit_<name> of every extension module, built into each of
// them for the baseline x86-64 instruction set: CMakeLists.txt compiles this
// file with -march=x86-64 after the level's flags, and the #if below refuses
// any other setting.
//
// The rest of a module is compiled for its level (x86-64-v3 or x86-64-v4),
// and the compiler may use the level's instructions anywhere in it, so on a
// CPU without them the module's first code would die with SIGILL. Python
// calls PyInit_<name> before any other code of the module: loading the
// library runs none (modules have no dynamic initialisers, see
// core/registry.hpp). PyInit_<name> checks that the CPU and the operating
// system support every feature of the level; if one is missing, the import
// raises ImportError naming the module, its level and the missing features,
// and nothing built for the level has run. Otherwise it hands the module's
// definition (VEXOR_DEFINE_MODULE) to Python, whose create and exec slots are
// the first code of the level that runs. A failed import can be retried and
// fails the same way; the library stays loaded but holds no state of it, and
// it exports nothing that could serve another module (core/exports.map).
//
// The code is plain C over the interpreter's API and the cpuid instruction,
// in functions of this file only: an inline function of a C++ header that a
// module's own sources also use would be emitted there too, built for the
// level, and the linker keeps only one of the copies. The functions live in
// the section vexor_startup, which tests/test_builds.py inspects.
#include <Python.h>
#include <cpuid.h>

#include <stdio.h>
#include <string.h>

#if !defined(__x86_64__) || defined(__SSE3__) || defined(__AVX__)
#error "core/startup.cpp must be built for the baseline x86-64 instruction set"
#endif

#if !defined(VEXOR_LEVEL) || !defined(VEXOR_MODULE_NAME) || !defined(VEXOR_MODULE_ID)
#error "core/startup.cpp is built into each module, which defines its level and name"
#endif

#define VEXOR_STARTUP __attribute__((section("vexor_startup")))

#define VEXOR_TRACEBACK_SECTION VEXOR_STARTUP
#include "core/traceback.h"

namespace vx {
extern PyModuleDef module_definition;  // defined by VEXOR_DEFINE_MODULE
}

namespace {

// The CPU's feature words, and whether the operating system saves the vector
// registers that AVX (YMM) and AVX-512 (ZMM and the mask registers) use.
struct cpu_words {
    unsigned leaf1_ecx, leaf7_ebx, extended1_ecx;
    bool ymm_state, zmm_state;
};

enum class state_needed { none, ymm, zmm };

// A feature that -march=x86-64-vN lets the compiler use, by its name in
// /proc/cpuinfo (vexor.best_level() checks the same names there). `level` is
// the first level that needs it: 3 for the x86-64-v2 and -v3 features.
struct feature {
    const char* name;
    unsigned cpu_words::*word;
    unsigned bit;
    state_needed state;
    int level;
};

constexpr feature features[] = {
    {"cx16", &cpu_words::leaf1_ecx, 13, state_needed::none, 3},
    {"lahf_lm", &cpu_words::extended1_ecx, 0, state_needed::none, 3},
    {"popcnt", &cpu_words::leaf1_ecx, 23, state_needed::none, 3},
    {"pni", &cpu_words::leaf1_ecx, 0, state_needed::none, 3},  // SSE3
    {"ssse3", &cpu_words::leaf1_ecx, 9, state_needed::none, 3},
    {"sse4_1", &cpu_words::leaf1_ecx, 19, state_needed::none, 3},
    {"sse4_2", &cpu_words::leaf1_ecx, 20, state_needed::none, 3},
    {"avx", &cpu_words::leaf1_ecx, 28, state_needed::ymm, 3},
    {"avx2", &cpu_words::leaf7_ebx, 5, state_needed::ymm, 3},
    {"bmi1", &cpu_words::leaf7_ebx, 3, state_needed::none, 3},
    {"bmi2", &cpu_words::leaf7_ebx, 8, state_needed::none, 3},
    {"f16c", &cpu_words::leaf1_ecx, 29, state_needed::ymm, 3},
    {"fma", &cpu_words::leaf1_ecx, 12, state_needed::ymm, 3},
    {"abm", &cpu_words::extended1_ecx, 5, state_needed::none, 3},  // LZCNT
    {"movbe", &cpu_words::leaf1_ecx, 22, state_needed::none, 3},
    {"xsave", &cpu_words::leaf1_ecx, 26, state_needed::none, 3},
    {"avx512f", &cpu_words::leaf7_ebx, 16, state_needed::zmm, 4},
    {"avx512cd", &cpu_words::leaf7_ebx, 28, state_needed::zmm, 4},
    {"avx512vl", &cpu_words::leaf7_ebx, 31, state_needed::zmm, 4},
    {"avx512dq", &cpu_words::leaf7_ebx, 17, state_needed::zmm, 4},
    {"avx512bw", &cpu_words::leaf7_ebx, 30, state_needed::zmm, 4},
};

constexpr int module_level = VEXOR_LEVEL[sizeof(VEXOR_LEVEL) - 2] - '0';
static_assert(module_level == 3 || module_level == 4, "unknown instruction-set level");

constexpr const char* level_needs[] = {"AVX2, FMA, BMI1/BMI2, F16C, LZCNT and MOVBE", "AVX-512 F/CD/VL/DQ/BW"};

VEXOR_STARTUP cpu_words read_cpu_words() {
    cpu_words w = {0, 0, 0, false, false};
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d)) w.leaf1_ecx = c;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) w.leaf7_ebx = b;
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) w.extended1_ecx = c;
    // OSXSAVE: the operating system enabled XSAVE, and XGETBV tells which
    // register states it saves. Without it XSAVE counts as missing too.
    if (w.leaf1_ecx & (1u << 27)) {
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.ymm_state = (lo & 0x6u) == 0x6u;                      // SSE and AVX state
        w.zmm_state = w.ymm_state && (lo & 0xe0u) == 0xe0u;  // mask registers, ZMM upper halves, ZMM16-31
    } else {
        w.leaf1_ecx &= ~(1u << 26);
    }
    return w;
}

VEXOR_STARTUP bool has(const cpu_words& w, const feature& f) {
    if (!(w.*f.word & (1u << f.bit))) return false;
    if (f.state == state_needed::ymm) return w.ymm_state;
    if (f.state == state_needed::zmm) return w.zmm_state;
    return true;
}

// Sets ImportError if the CPU lacks a feature of `level`; returns whether it has them all.
VEXOR_STARTUP bool cpu_runs_level() {
    const cpu_words w = read_cpu_words();
    char missing[256] = "";
    bool lacks_v3 = false;
    for (const feature& f : features) {
        if (f.level > module_level || has(w, f)) continue;
        if (missing[0]) strncat(missing, " ", sizeof(missing) - strlen(missing) - 1);
        strncat(missing, f.name, sizeof(missing) - strlen(missing) - 1);
        if (f.level == 3) lacks_v3 = true;
    }
    if (!missing[0]) return true;

    static const char full_name[] = "vexor." VEXOR_LEVEL "." VEXOR_MODULE_NAME;
    const char* advice = module_level == 4 && !lacks_v3 ? "import the x86_64_v3 modules or use vexor.load()"
                                                        : "no level of vexor runs on this CPU";
    char message[512];
    snprintf(message, sizeof(message), "%s needs a CPU with %s (missing: %s); %s", full_name,
             level_needs[module_level - 3], missing, advice);
    PyObject* text = PyUnicode_FromString(message);
    PyObject* name = PyUnicode_FromString(full_name);
    if (text && name) PyErr_SetImportError(text, name, nullptr);
    Py_XDECREF(text);
    Py_XDECREF(name);
    // The same entry that a failure of the module's initialisation adds.
    vexor_traceback_add("init vexor." VEXOR_LEVEL "." VEXOR_MODULE_NAME, full_name, 0);
    return false;
}

}  // namespace

#define VEXOR_CAT_(a, b) a##b
#define VEXOR_CAT(a, b) VEXOR_CAT_(a, b)

extern "C" __attribute__((visibility("default"))) VEXOR_STARTUP PyObject* VEXOR_CAT(PyInit_, VEXOR_MODULE_ID)(void) {
    if (!cpu_runs_level()) return nullptr;
    return PyModuleDef_Init(&vx::module_definition);
}
