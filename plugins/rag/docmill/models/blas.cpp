#include "plugins/rag/docmill/models/blas.hpp"

#include <cblas.h>
#include <stdlib.h>

#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

extern "C" int blas_thread_shutdown_(void);  // OpenBLAS, not declared in cblas.h

namespace docmill::models::blas {

namespace {

// OpenBLAS starts a worker thread per processor as soon as the module is
// loaded (a constructor of its own), each reserving a buffer of 128 MB: on a
// machine with many processors under a capped address space those threads
// spin on allocations that fail, and the load never ends. Asked for one
// thread before it starts, it starts none. The variable is the host's again
// once the module pins the BLAS, which is the load's first step: a host
// module imported by the load, a numpy among them, and the configuration
// file see the environment as the host left it.
struct LoadSetting {
    bool set = false;
    std::optional<std::string> previous;
};

LoadSetting &load_setting() {
    static LoadSetting setting;
    return setting;
}

// Runs before the default-priority constructors of this module, OpenBLAS's among them.
__attribute__((constructor(101))) void one_blas_thread_from_the_load() {
    LoadSetting &setting = load_setting();
    if (const char *value = ::getenv("OPENBLAS_NUM_THREADS")) setting.previous = value;
    setting.set = ::setenv("OPENBLAS_NUM_THREADS", "1", 1) == 0;
}

}  // namespace

// Our copy of OpenBLAS is private to this module; pinned to one thread, every
// call runs on the thread that makes it and callers choose their own threading.
// Worker threads it started when it was loaded (where the load setting could
// not be made) are ended: they would otherwise spin for a while and then sleep
// for the life of the process.
void single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        openblas_set_num_threads(1);
        blas_thread_shutdown_();
        LoadSetting &setting = load_setting();
        // A value someone set since is theirs to keep.
        const char *now = ::getenv("OPENBLAS_NUM_THREADS");
        if (setting.set && now && std::string_view(now) == "1") {
            if (setting.previous)
                ::setenv("OPENBLAS_NUM_THREADS", setting.previous->c_str(), 1);
            else
                ::unsetenv("OPENBLAS_NUM_THREADS");
            setting.set = false;
        }
    });
}

namespace {

blasint dim(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<blasint>::max()))
        throw std::length_error("matrix dimension exceeds the BLAS index range");
    return static_cast<blasint>(n);
}

}  // namespace

void gemm_nt(size_t M, size_t N, size_t K, float alpha, const float *A, size_t lda, const float *B, size_t ldb,
             float beta, float *C, size_t ldc) {
    if (M == 0 || N == 0) return;
    single_threaded();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, dim(M), dim(N), dim(K), alpha, A, dim(lda), B, dim(ldb), beta,
                C, dim(ldc));
}

void gemm_nn(size_t M, size_t N, size_t K, float alpha, const float *A, size_t lda, const float *B, size_t ldb,
             float beta, float *C, size_t ldc) {
    if (M == 0 || N == 0) return;
    single_threaded();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, dim(M), dim(N), dim(K), alpha, A, dim(lda), B, dim(ldb),
                beta, C, dim(ldc));
}

std::string core_name() {
    const char *name = openblas_get_corename();
    return name ? name : "";
}

}  // namespace docmill::models::blas
