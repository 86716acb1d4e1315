# Embedding runtime: OpenBLAS for the matrix products (the model hub's HTTP
# comes with common/http).
#
# OpenBLAS is Debian's pthread build, linked statically with its symbols kept
# inside the module and pinned to one thread (blas.cpp): the runtime does its
# own threading (models/parallel.hpp), so a call's thread count is the
# caller's choice and concurrent callers never fight over one process-wide
# BLAS thread setting; and a numpy or torch loaded in the same process, with
# their own OpenBLAS under the same soname, neither replaces nor is replaced
# by ours. (Debian's serial build would be the natural choice, but its
# 0.3.21 gives wrong results when two threads multiply at the same time.)
set(_openblas_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread)
set(_openblas_inc /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread)
find_library(OPENBLAS_STATIC NAMES libopenblas.a PATHS ${_openblas_lib} NO_DEFAULT_PATH REQUIRED)
if(NOT EXISTS ${_openblas_inc}/cblas.h)
  message(FATAL_ERROR "cblas.h of OpenBLAS not found (package libopenblas-pthread-dev)")
endif()
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/blas.cpp PROPERTIES INCLUDE_DIRECTORIES ${_openblas_inc})
# The element-wise kernels are plain loops meant to become SIMD code.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/encoder_blocks.cpp PROPERTIES COMPILE_OPTIONS "-O3;-fno-trapping-math;-fno-math-errno" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(docmill_logic PUBLIC ${OPENBLAS_STATIC} Threads::Threads m)
target_link_options(docmill_logic INTERFACE "LINKER:--exclude-libs,libopenblas.a")
