// Regular expressions with the meaning Python 3.11's `re` gives them on str,
// run by PCRE2 (UTF + UCP, newline LF, JIT when available). A compiled Regex is
// immutable and shared freely between threads; every call brings its own match data.
//
// Offsets: a Match reports byte offsets into the subject (for slicing UTF-8) and
// code-point offsets (what Python reports, and what callers compare and count).
// `pos` arguments are code-point indexes, as in Python.
//
// A Match refers to the subject text it was found in: keep that text alive (and
// unchanged) while the Match is used.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::regex {

// Python's re flags. ASCII restricts \w, \d, \s and \b to ASCII as re.A does.
enum Flag : unsigned {
    NONE = 0,
    IGNORECASE = 1u << 0,  // re.I
    MULTILINE = 1u << 1,   // re.M
    DOTALL = 1u << 2,      // re.S
    VERBOSE = 1u << 3,     // re.X
    ASCII = 1u << 4,       // re.A
};

constexpr size_t npos = std::string::npos;

struct CompiledPattern;  // PCRE2 code and group table (regex.cpp)

// The text an operation runs on. Building one from a string checks its UTF-8
// (strictly, as Python's decoder does) and throws common::ValueError when it is
// invalid; strings convert implicitly, so every operation checks its subject.
// A caller running several operations over texts it already knows to be valid
// (cut or joined at code-point boundaries from a checked text) passes
// Subject::trusted(text) to skip the repeated checks.
class Subject {
  public:
    Subject(std::string_view text);  // NOLINT(google-explicit-constructor): strings are subjects
    Subject(const std::string &text) : Subject(std::string_view(text)) {}
    Subject(const char *text) : Subject(std::string_view(text)) {}
    static Subject trusted(std::string_view text) { return Subject(text, Trusted{}); }
    std::string_view text() const { return text_; }

  private:
    struct Trusted {};
    Subject(std::string_view text, Trusted) : text_(text) {}
    std::string_view text_;
};

class Match {
  public:
    // Byte offsets of group g (0: the whole match); npos when the group did not take part.
    size_t start(size_t g = 0) const;
    size_t end(size_t g = 0) const;
    // Code-point offsets of group g; npos when the group did not take part (Python's -1).
    size_t cp_start(size_t g = 0) const;
    size_t cp_end(size_t g = 0) const;
    std::pair<size_t, size_t> span(size_t g = 0) const { return {start(g), end(g)}; }

    bool matched(size_t g) const { return start(g) != npos; }
    // The group's text as a view of the subject (empty when unmatched).
    std::string_view view(size_t g = 0) const;
    // Python's m.group(g): nullopt for a group that did not take part.
    std::optional<std::string> group(size_t g = 0) const;
    std::optional<std::string> group(std::string_view name) const;  // KeyError for an unknown name
    // m.groups(): groups 1..n.
    std::vector<std::optional<std::string>> groups() const;
    // m.groupdict(): named groups in pattern order.
    std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;
    size_t group_count() const;  // number of capture groups, group 0 excluded
    // m.expand(template): Python replacement template (\1, \g<1>, \g<name>, \n ...).
    std::string expand(std::string_view tmpl) const;
    std::string_view subject() const { return subject_; }

  private:
    friend class Regex;
    friend struct MatchAccess;
    std::shared_ptr<const CompiledPattern> pattern_;
    std::string_view subject_;
    std::vector<size_t> ovector_;  // start/end byte pairs, npos when unset
    size_t anchor_byte_ = 0;       // a byte offset <= start(0) whose code-point index is known
    size_t anchor_cp_ = 0;
    size_t cp_of(size_t byte) const;
};

class Regex {
  public:
    // Compiles a Python-syntax pattern; throws common::ValueError with a readable
    // message when Python would reject it (or PCRE2 cannot compile it).
    explicit Regex(std::string_view pattern, unsigned flags = NONE);

    const std::string &pattern() const;
    unsigned flags() const;
    size_t groups() const;                                                  // number of capture groups
    const std::vector<std::pair<std::string, size_t>> &groupindex() const;  // name -> number

    // pattern.search / match / fullmatch (pos in code points).
    std::optional<Match> search(const Subject &text, size_t pos = 0) const;
    std::optional<Match> match(const Subject &text, size_t pos = 0) const;
    std::optional<Match> fullmatch(const Subject &text, size_t pos = 0) const;
    // search from a byte offset (which must start a code point); for scanners that keep byte positions.
    std::optional<Match> search_bytes(const Subject &text, size_t byte_pos) const;

    // finditer: the non-overlapping matches left to right, an empty match advancing
    // as Python's does. The callback returns false to stop.
    void for_each(const Subject &text, const std::function<bool(const Match &)> &fn, size_t pos = 0) const;
    std::vector<Match> finditer(const Subject &text, size_t pos = 0) const;
    size_t count(const Subject &text) const;  // len(findall(text)) without building strings

    // findall: one row per match; a row has one entry when the pattern has 0 or 1
    // groups (the match, or the group), else one entry per group ("" when unmatched).
    std::vector<std::vector<std::string>> findall(const Subject &text, size_t pos = 0) const;

    // re.split(pattern, text, maxsplit): captured groups included (nullopt when unmatched).
    std::vector<std::optional<std::string>> split(const Subject &text, size_t maxsplit = 0) const;

    // re.sub / re.subn with a Python replacement template; count 0 replaces all.
    std::string sub(std::string_view repl, const Subject &text, size_t count = 0) const;
    std::pair<std::string, size_t> subn(std::string_view repl, const Subject &text, size_t count = 0) const;
    // re.sub / re.subn with a callback that returns the replacement text.
    using Replacer = std::function<std::string(const Match &)>;
    std::string sub(const Replacer &fn, const Subject &text, size_t count = 0) const;
    std::pair<std::string, size_t> subn(const Replacer &fn, const Subject &text, size_t count = 0) const;

  private:
    std::shared_ptr<const CompiledPattern> impl_;
    std::optional<Match> run_at(std::string_view text, size_t byte_pos, unsigned extra_options) const;
};

// A pattern in PCRE2's own syntax (UTF + UCP, no translation from Python's),
// for formats whose patterns are written for that family of engines: the model
// tokenizers'. The subject's UTF-8 is checked once, when its Subject is built,
// so scanning a text match by match stays linear.
class NativeRegex {
  public:
    // Throws common::ValueError when PCRE2 cannot compile the pattern.
    explicit NativeRegex(std::string_view pattern);
    // Byte span of the leftmost match at or after `byte_pos` (which must start
    // a code point or be the end of the text), or nullopt.
    std::optional<std::pair<size_t, size_t>> find(const Subject &text, size_t byte_pos) const;

  private:
    std::shared_ptr<const CompiledPattern> impl_;
};

// re.escape: a backslash before each of ()[]{}?*+-|^$\.&~# and ASCII white space.
std::string escape(std::string_view text);

// Python's \s set on str (str.isspace()): PCRE2's UCP \s lacks U+001C..U+001F and adds U+180E.
bool is_python_space(char32_t c);

}  // namespace common::regex
