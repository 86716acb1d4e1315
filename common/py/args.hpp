// Declared-type checks for the arguments of bound functions, run before the
// body. pybind11's own casters are too lenient for this (std::string takes
// bytes, integers take bool, py::dict takes subclasses), so bindings take
// py::object parameters and check them here, in parameter order. A refusal is
// a TypeError naming the parameter, the expected kind and the kind received:
// "argument 'query' must be str, not bytes".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/py/pybind.hpp"

namespace common::py_util {

enum class ArgKind {
    str,        // exactly str (no subclass)
    int_,       // exactly int: bool and other subclasses refused
    dict,       // exactly dict: OrderedDict, defaultdict and other subclasses refused
    list,       // exactly list; elements are not checked
    exception,  // an instance of Exception or of a subclass
};

// type(obj).__name__, as the messages name the kind received.
std::string kind_name(py::handle obj);

[[noreturn]] void raise_arg_type(const char *param, std::string_view expected, py::handle got);

// Checks `obj` against `kind`. `none_ok` admits None: for Optional parameters
// and for parameters whose default is None (otherwise None is refused too).
void check_arg(py::handle obj, const char *param, ArgKind kind, bool none_ok = false);

// The common cases, returning the value in the form the body wants.
std::string require_str(py::handle obj, const char *param);
std::optional<std::string> require_optional_str(py::handle obj, const char *param);
// Out of the 64-bit range raises OverflowError.
int64_t require_int(py::handle obj, const char *param);
std::optional<int64_t> require_optional_int(py::handle obj, const char *param);
py::dict require_dict(py::handle obj, const char *param);
std::optional<py::dict> require_optional_dict(py::handle obj, const char *param);
py::list require_list(py::handle obj, const char *param);

// Text that will be bound to SQL: libpq reads a text parameter up to its first
// NUL, so "alice\x00bob" would reach the server as "alice". Raises ValueError
// naming the argument, before anything runs.
void refuse_nul(const std::string &text, const char *param);
void refuse_nul(const std::optional<std::string> &text, const char *param);

// UTF-8 of a str. A lone surrogate (from surrogateescape decoding) raises
// UnicodeEncodeError as str.encode() does, where pybind11's caster would
// report a generic cast failure.
std::string utf8_of(py::handle str);

// Text that must travel through C++ whatever it holds, as Python would carry
// it: `carried_utf8_of` gives a str's bytes as os.fsencode does (U+DC80+byte
// back to the byte), and any other lone surrogate in its three-byte form
// ("surrogatepass"); `carried_str` turns such three-byte forms back into the
// surrogate, and any other byte that is not UTF-8 into U+DC80+byte. Valid UTF-8
// is decoded as it is. Whoever finally encodes the str (sys.stdout, a codec)
// raises what Python raises there.
std::string carried_utf8_of(py::handle str);
py::str carried_str(std::string_view bytes);

// File paths cross as the file system's bytes (os.fsencode / os.fsdecode), so
// a name that is not valid UTF-8 still reaches the file it names. GIL held.
std::string path_bytes(py::handle str);
py::str path_str(const std::string &bytes);
// A path argument `param`: a str (TypeError otherwise), as path_bytes reads it.
std::string read_path(py::handle obj, const char *param);

}  // namespace common::py_util
