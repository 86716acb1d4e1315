// Single-precision matrix products, row-major. This wrapper is the only caller
// of cblas_sgemm. The BLAS runs every call on the calling thread; threading is
// decided by the callers (see parallel.hpp), never inside the BLAS.
#pragma once

#include <cstddef>
#include <string>

namespace docmill::models::blas {

// C[M×N] = alpha · A[M×K] · B[N×K]ᵀ + beta · C   (B laid out as weights [out, in])
void gemm_nt(size_t M, size_t N, size_t K, float alpha, const float *A, size_t lda, const float *B, size_t ldb,
             float beta, float *C, size_t ldc);

// C[M×N] = alpha · A[M×K] · B[K×N] + beta · C
void gemm_nn(size_t M, size_t N, size_t K, float alpha, const float *A, size_t lda, const float *B, size_t ldb,
             float beta, float *C, size_t ldc);

// Pins the BLAS to the calling thread (done by the first product too; the
// module calls it at load so the BLAS's own worker threads end at once).
void single_threaded();

// The processor kernel set OpenBLAS picked at load (e.g. "Haswell").
std::string core_name();

}  // namespace docmill::models::blas
