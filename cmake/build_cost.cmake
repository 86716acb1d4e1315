# What keeps a clean build cheap (CI builds everything on 2 cores, with both
# interpreters' extension modules, inside its time budget). `scripts/build-cost`
# measures it.
#
# - Unity builds: every target compiles its sources in batches, so the templates
#   of nlohmann/json, pybind11 and GoogleTest are instantiated and optimised once
#   per batch instead of once per file (code generation of those instantiations,
#   not parsing, was most of a unit's time). The batch is small enough that an edit recompiles
#   only a few neighbours. A file that cannot share a batch (a helper of the same
#   name in the same namespace as another file's, a file-level macro) is marked
#   with `no_unity(<files>)` next to its target.
# - Debug information at line level (-g1): backtraces and profilers keep function,
#   file and line; full variable information cost a seventh of the CPU time and a
#   quarter of the memory of a binding unit.
# - Precompiled headers: one per kind of unit, built once and reused by every
#   target of that kind (`reuse_pch`).
# - Benchmark programs are not part of `all`: `cmake --build build --target
#   benchmarks` (or the benchmark's own target) builds them; one CI runs as a
#   test stays in `all`.

option(DOCMILL_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(DOCMILL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
set(CMAKE_UNITY_BUILD ${DOCMILL_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${DOCMILL_UNITY_BATCH})

foreach(lang C CXX)
  foreach(config RELWITHDEBINFO DEBUG)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
  endforeach()
endforeach()

# Keeps the named sources (absolute or relative to the calling folder) out of
# unity batches: each is compiled on its own.
function(no_unity)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Uses the precompiled header of `from` for `target` (same compiler options,
# a header list that covers what the target's units include).
function(reuse_pch target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()
