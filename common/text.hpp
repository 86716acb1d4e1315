// Python-exact text behaviour over UTF-8 strings: code points, whitespace,
// strip/split, case mapping (ICU), character classes, number parsing as int()
// and float() do, and the repr/format forms that Python prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::text {

// ---- code points -------------------------------------------------------

// Decodes one code point at byte offset `pos` (advancing it). Invalid bytes
// decode as U+FFFD one byte at a time; callers holding validated text never see that.
char32_t next_cp(std::string_view s, size_t &pos);
void append_utf8(std::string &out, char32_t cp);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Strict UTF-8 validation as Python's decoder: no overlongs, no surrogates, max U+10FFFF.
// Returns the byte offset of the first invalid sequence, or npos.
size_t utf8_invalid_at(std::string_view s);
bool is_valid_utf8(std::string_view s);

size_t cp_len(std::string_view s);
// Python slice s[start:stop] in code points (non-negative, clamped).
std::string cp_slice(std::string_view s, size_t start, size_t stop = std::string::npos);
// Byte offset of code point index `cp_index` (clamped to size).
size_t byte_offset(std::string_view s, size_t cp_index);
// Code-point index of byte offset `byte_pos`.
size_t cp_index(std::string_view s, size_t byte_pos);

// ---- character classes (str.isspace() etc.) ----------------------------

bool is_space(char32_t c);      // str.isspace(): White_Space plus U+001C..U+001F
bool is_decimal(char32_t c);    // Nd
bool is_digit(char32_t c);      // str.isdigit(): Nd plus digits with Numeric_Type=Digit
bool is_numeric(char32_t c);    // str.isnumeric()
bool is_alpha(char32_t c);      // str.isalpha(): L*
bool is_alnum(char32_t c);      // isalpha or isdecimal or isdigit or isnumeric
bool is_word(char32_t c);       // re's \w on str: alnum or '_'
bool is_printable(char32_t c);  // str.isprintable()
int decimal_value(char32_t c);  // value of an Nd digit, -1 otherwise

// Whole-string predicates, false for the empty string as Python's are.
bool isspace(std::string_view s);
bool isdigit(std::string_view s);
bool isnumeric(std::string_view s);
bool isdecimal(std::string_view s);
bool isalnum(std::string_view s);
bool isalpha(std::string_view s);

// ---- strip / split -----------------------------------------------------

std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
// strip(chars): every code point of `chars` removed from both ends.
std::string_view strip_chars(std::string_view s, std::string_view chars);
std::string_view lstrip_chars(std::string_view s, std::string_view chars);
std::string_view rstrip_chars(std::string_view s, std::string_view chars);

// str.split() with no argument: runs of Python whitespace, no empty parts.
std::vector<std::string> split(std::string_view s);
// The same parts as views into s, the first `at_most` of them only.
std::vector<std::string_view> split_views(std::string_view s, size_t at_most = SIZE_MAX);
// str.split(sep, maxsplit): sep non-empty.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
// str.splitlines(keepends=False): every line boundary Python knows.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
// Lines as text-mode iteration of a file yields them (\n, \r\n, lone \r), ends dropped.
std::vector<std::string> universal_lines(std::string_view s);
// "\r\n" and lone "\r" turned into "\n" (text-mode read).
std::string universal_newlines(std::string_view s);

std::string join(const std::vector<std::string> &parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view needle);

// ---- case mapping (full Unicode, as str.lower()/str.upper()) ----------

std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// ---- numbers -----------------------------------------------------------

// int(text): whitespace around, sign, '_' between digits, any Unicode decimal digits.
// Throws common::ValueError with Python's message on failure.
int64_t parse_int(std::string_view s);
std::optional<int64_t> try_parse_int(std::string_view s);
// float(text): as Python, including inf/nan words and '_' between digits.
double parse_float(std::string_view s);
std::optional<double> try_parse_float(std::string_view s);

// repr(float): shortest round trip, Python's choice of fixed or exponent form.
std::string float_repr(double v);
// format(v, ".Nf") as Python (round-half-even on the exact binary value).
std::string format_fixed(double v, int decimals);
// format(n, ",")
std::string format_thousands(int64_t n);
// round(v, ndigits) as Python's correctly rounded float round.
double py_round(double v, int ndigits);

// repr(str): Python's quote choice and escapes.
std::string repr(std::string_view s);

}  // namespace common::text
