// A Python object made once per process by calling Python, safe for first
// calls that race from several threads.
#pragma once

#include <utility>

#include "common/py/pybind.hpp"

namespace common::py_util {

// A value that Python code makes once and the process keeps (never destroyed).
// Call with the GIL held and `slot` a constant-initialised static pointer
// (`static T *slot = nullptr;`), never a function-local static with an
// initialiser: its guard would be held while `make` runs Python, which may let
// another thread take the GIL and then wait on the guard while the first waits
// for the GIL. Here two first callers may both make one; the first stored wins.
template <class T, class Make>
T &made_once_under_gil(T *&slot, Make &&make) {
    if (!slot) {
        T made = make();
        if (!slot) slot = new T(std::move(made));
    }
    return *slot;
}

}  // namespace common::py_util
