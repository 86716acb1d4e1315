#include "plugins/rag/docmill/models/blas.hpp"

#include <cblas.h>

#include <limits>
#include <mutex>
#include <stdexcept>

extern "C" int blas_thread_shutdown_(void);  // OpenBLAS, not declared in cblas.h

namespace docmill::models::blas {

// Our copy of OpenBLAS is private to this module; pinned to one thread, every
// call runs on the thread that makes it and callers choose their own threading.
// The worker threads it started when it was loaded are ended: they would
// otherwise spin for a while and then sleep for the life of the process.
void single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        openblas_set_num_threads(1);
        blas_thread_shutdown_();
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
