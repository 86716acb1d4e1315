# Builds pybind11 extension modules for one or more Python interpreters without
# pybind11's own CMake files, so a second interpreter (the host's 3.12) can be
# targeted from the same configure.

set(PYBIND11_INCLUDE_DIR /usr/include CACHE PATH "pybind11 headers")

function(python_query exe out_include out_suffix out_tag)
  execute_process(
    COMMAND ${exe} -c "import sysconfig,sys;print(sysconfig.get_paths()['include']);print(sysconfig.get_config_var('EXT_SUFFIX'));print('py%d%d'%sys.version_info[:2])"
    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    set(${out_tag} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\n" ";" _lines "${_out}")
  list(GET _lines 0 _inc)
  list(GET _lines 1 _suf)
  list(GET _lines 2 _tag)
  if(NOT EXISTS "${_inc}/Python.h")
    set(${out_tag} "" PARENT_SCOPE)
    return()
  endif()
  set(${out_include} ${_inc} PARENT_SCOPE)
  set(${out_suffix} ${_suf} PARENT_SCOPE)
  set(${out_tag} ${_tag} PARENT_SCOPE)
endfunction()

# PYTHON_VARIANTS: list of tags; PYINC_<tag>, PYSUFFIX_<tag>, PYEXE_<tag> set for each.
set(PYTHON_VARIANTS "")
set(_candidates ${PRIMARY_PYTHON} ${EXTRA_PYTHONS})
foreach(exe IN LISTS _candidates)
  if(NOT EXISTS ${exe})
    continue()
  endif()
  python_query(${exe} _inc _suf _tag)
  if(_tag STREQUAL "" OR _tag IN_LIST PYTHON_VARIANTS)
    continue()
  endif()
  list(APPEND PYTHON_VARIANTS ${_tag})
  set(PYINC_${_tag} ${_inc})
  set(PYSUFFIX_${_tag} ${_suf})
  set(PYEXE_${_tag} ${exe})
  message(STATUS "Python variant ${_tag}: ${exe} (${_suf})")
endforeach()
list(GET PYTHON_VARIANTS 0 PRIMARY_PYTHON_TAG)

# "tag interpreter" per line, for scripts that run the modules under each one.
set(_variant_lines "")
foreach(tag IN LISTS PYTHON_VARIANTS)
  string(APPEND _variant_lines "${tag} ${PYEXE_${tag}}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/python-variants.txt "${_variant_lines}")

# A static library compiled once per interpreter (code that includes Python.h).
function(add_python_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LINK" ${ARGN})
  foreach(tag IN LISTS PYTHON_VARIANTS)
    add_library(${name}_${tag} STATIC ${A_SOURCES})
    target_include_directories(${name}_${tag} PUBLIC ${PYINC_${tag}} ${PYBIND11_INCLUDE_DIR})
    target_compile_options(${name}_${tag} PRIVATE -fvisibility=hidden)
    target_link_libraries(${name}_${tag} PUBLIC ${A_LINK})
  endforeach()
endfunction()

# An extension module per interpreter, written into the staged import tree.
# LINK entries ending in _PY get the interpreter tag appended. TARGET names the
# targets (default: the module name) when two packages both have a `_core`.
function(add_python_module name)
  cmake_parse_arguments(A "" "PACKAGE_DIR;TARGET" "SOURCES;LINK;PY_LINK" ${ARGN})
  if(NOT A_TARGET)
    set(A_TARGET ${name})
  endif()
  foreach(tag IN LISTS PYTHON_VARIANTS)
    set(t ${A_TARGET}_${tag})
    add_library(${t} MODULE ${A_SOURCES})
    target_include_directories(${t} PRIVATE ${PYINC_${tag}} ${PYBIND11_INCLUDE_DIR})
    target_compile_options(${t} PRIVATE -fvisibility=hidden)
    set(_links ${A_LINK})
    foreach(pl IN LISTS A_PY_LINK)
      list(APPEND _links ${pl}_${tag})
    endforeach()
    target_link_libraries(${t} PRIVATE ${_links})
    if(TARGET common_py_${tag})
      # pybind11 and the binding helpers, precompiled once per interpreter.
      reuse_pch(${t} common_py_${tag})
    endif()
    set_target_properties(${t} PROPERTIES
      PREFIX "" SUFFIX ${PYSUFFIX_${tag}} OUTPUT_NAME ${name}
      LIBRARY_OUTPUT_DIRECTORY ${PY_STAGE_DIR}/${A_PACKAGE_DIR})
  endforeach()
endfunction()

# Links the package's Python shell files into the staged tree.
function(stage_python_package package_dir)
  file(GLOB _files RELATIVE ${CMAKE_SOURCE_DIR}/${package_dir} ${CMAKE_SOURCE_DIR}/${package_dir}/*.py
       ${CMAKE_SOURCE_DIR}/${package_dir}/*.conf)
  file(MAKE_DIRECTORY ${PY_STAGE_DIR}/${package_dir})
  foreach(f IN LISTS _files)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${package_dir}/${f} ${PY_STAGE_DIR}/${package_dir}/${f} SYMBOLIC)
  endforeach()
endfunction()
