// Records as ordered JSON values (insertion order kept, like a Python dict) and
// a writer whose output is byte-for-byte what Python's json.dumps produces.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

using Value = nlohmann::ordered_json;

// The one nesting limit for records crossing the process edge: the Python
// conversion, dumps, loads and the Python-literal forms all stop at it with
// RecursionError, as Python's own json does at its recursion limit, so a
// hostile or runaway depth never exhausts a thread's stack (1 MB threads
// included). Python 3.11 stops near 1000 levels and 3.12 near 1500, so
// nothing either accepts is refused here.
inline constexpr int NESTING_DEPTH_MAX = 1500;

struct DumpOptions {
    bool ensure_ascii = true;
    int indent = -1;             // < 0: one line
    std::string item_separator;  // empty: Python's default for the indent mode
    std::string key_separator = ": ";
    bool allow_nan = true;  // NaN/Infinity written as Python does; else ValueError
};

// json.dumps(value, ...) with Python's defaults.
std::string dumps(const Value &value, const DumpOptions &options = {});
// json.dumps(value, ensure_ascii=False)
std::string dumps_unicode(const Value &value);
// A JSON string literal for text (quotes included).
void write_json_string(std::string &out, std::string_view s, bool ensure_ascii);

// Python's str() and repr() of a record value: None/True/False, float repr,
// lists and dicts in Python's literal form.
std::string py_str(const Value &value);
std::string py_repr(const Value &value);

// A record's member as dict.get(key) finds it: nullptr when absent or when the
// value is not a map at all.
const Value *member(const Value &record, const char *key);
// record.get(key, fallback): a copy of the member, else `fallback`.
Value get_or(const Value &record, const char *key, Value fallback);

// Python truthiness of a record value.
bool truthy(const Value &value);

// An integer past 64 bits, kept exactly: its decimal digits (with a leading
// "-" when negative) in a binary value of subtype BIG_INTEGER_SUBTYPE. dumps,
// py_str, py_repr and truthy treat it as the int it is, and the Python edge
// turns it into an int.
inline constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x42;
Value big_integer(std::string_view digits);
bool is_big_integer(const Value &value);
std::string big_integer_digits(const Value &value);  // precondition: is_big_integer

// The name of the Python type a value stands for, as messages print
// type(x).__name__: "NoneType", "bool", "int", "float", "str", "list", "dict"
// (a big integer is "int"; other binary values "bytes").
const char *py_type_name(const Value &value);

struct LoadOptions {
    // Integers beyond 64 bits as big_integer values, as Python's int keeps
    // them (off: a float, as the landed callers expect).
    bool exact_integers = false;
    // A \u escape of a lone surrogate (which UTF-8 cannot hold) kept in its
    // three-byte form, which the Python edge turns back into that surrogate
    // (off: the document is refused).
    bool carry_surrogates = false;
};

// json.loads for text: rejects a leading byte-order mark as Python does, keeps
// key order, last duplicate key wins, reads NaN, Infinity and -Infinity (that
// spelling only). Errors are ValueError with Python's message and position
// ("Expecting value: line 1 column 1 (char 0)"); nesting past the limit is
// RecursionError. Integers beyond 64 bits and lone-surrogate escapes as
// `options` say.
Value loads(std::string_view text, const LoadOptions &options = {});

}  // namespace common
