/*
 * Turns a language model's loosely formatted answer into a JSON value, or into a ValueError when
 * that fails. The text goes through line filters, a cut to the outermost braces and a blank-line
 * collapse, then the parser; text that still fails goes round again through process_json_response,
 * one depth further, up to a limit. A parsed value has its content key unified and, given a
 * schema, its required fields checked. The filters share two buffers per thread, so no step may
 * read the buffer it writes. extract_last_json_object stands apart and picks the last readable
 * object out of a text.
 */
#include "services/report/plancraft/llm/json_answer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json_surrogates.hpp"
#include "common/text.hpp"

namespace plancraft::llm {

namespace {

namespace text = common::text;
using common::Value;

// The array size must equal the number of entries. A surplus slot would be an empty view, which
// would match the empty word keyword_line_end finds on a blank or indented line, and such lines
// would be dropped.
constexpr std::array<std::string_view, 57> KEYWORD_LINES = {"object",
                                                            "content",
                                                            "string",
                                                            "paragraph",
                                                            "array",
                                                            "number",
                                                            "boolean",
                                                            "null",
                                                            "properties",
                                                            "items",
                                                            "required",
                                                            "type",
                                                            "description",
                                                            "format",
                                                            "enum",
                                                            "default",
                                                            "minimum",
                                                            "maximum",
                                                            "minLength",
                                                            "maxLength",
                                                            "pattern",
                                                            "multipleOf",
                                                            "exclusiveMinimum",
                                                            "exclusiveMaximum",
                                                            "minItems",
                                                            "maxItems",
                                                            "uniqueItems",
                                                            "minProperties",
                                                            "maxProperties",
                                                            "additionalProperties",
                                                            "patternProperties",
                                                            "dependencies",
                                                            "allOf",
                                                            "anyOf",
                                                            "oneOf",
                                                            "not",
                                                            "definitions",
                                                            "$schema",
                                                            "$ref",
                                                            "$id",
                                                            "$comment",
                                                            "examples",
                                                            "const",
                                                            "if",
                                                            "then",
                                                            "else",
                                                            "readOnly",
                                                            "writeOnly",
                                                            "xml",
                                                            "externalDocs",
                                                            "example",
                                                            "deprecated",
                                                            "discriminator",
                                                            "nullable",
                                                            "title",
                                                            "additionalItems",
                                                            "propertyNames"};

// A line made up of one of these is dropped only ahead of the first line with a "{", and there
// even when indented, which the keyword-line step does not catch.
constexpr std::array<std::string_view, 13> STRUCTURE_KEYWORDS = {
    "object", "content",    "string", "paragraph", "array", "number",     "boolean",
    "null",   "properties", "items",  "required",  "type",  "description"};

constexpr size_t ANSWER_LINE_CHARS = 500;
constexpr size_t FINAL_LOG_CHARS = 2000;
// The highest depth still processed: counted from 0, the attempts run at depths 0, 1, 2 and 3, and
// a call at 4 throws.
constexpr int64_t MAX_DEPTH = 3;

template <size_t N>
bool one_of(const std::array<std::string_view, N> &words, std::string_view s) {
    for (auto w : words) {
        if (w == s) return true;
    }
    return false;
}

const std::string PREFIX = "JSON 응답 처리 실패: ";

// The line walk of the cleaning steps: `visit(p, nl)` for the line that
// starts at p, nl its line feed (npos for the last line, which may be
// empty); it answers where the next line starts, npos to stop.
template <class Visit>
void walk_lines(std::string_view s, Visit &&visit) {
    // An empty text still gets one visit, at 0, and a text ending in a line feed gets a last visit
    // at its size. A visitor must answer a position beyond p or npos, or the walk does not end.
    for (size_t p = 0; p != std::string_view::npos;) p = visit(p, s.find('\n', p));
}

// The start of the line after the one whose line feed is `nl` (npos: none).
size_t next_line(size_t nl) { return nl == std::string_view::npos ? nl : nl + 1; }

// The run of code points from `p` that are white space (or, with `space`
// false, that are not): where it ends, and the last line feed in it.
struct Run {
    // Both members are byte offsets into the whole text, not counts from the start of the run.
    size_t end;
    size_t last_newline = std::string_view::npos;
};
// Each code point is decoded through a copy of the offset, so that the one that breaks the run
// stays outside it and run.end never falls inside a multi-byte character.
Run run_from(std::string_view s, size_t p, bool space) {
    Run run{p};
    while (run.end < s.size()) {
        size_t at = run.end;
        char32_t c = text::next_cp(s, at);
        if (text::is_space(c) != space) break;
        if (c == U'\n') run.last_newline = run.end;
        run.end = at;
    }
    return run;
}

// The end of the keyword line at p with the white space after it: the text's
// end, or just after the last line feed of that white space; npos when the
// line does not start with a keyword so followed.
size_t keyword_line_end(std::string_view s, size_t p) {
    // The word reaches to the next white space, so it must be the whole keyword: "type:" is no
    // match, and an indented line gives an empty word.
    size_t q = run_from(s, p, false).end;
    if (!one_of(KEYWORD_LINES, s.substr(p, q - p))) return std::string_view::npos;
    Run blank = run_from(s, q, true);
    if (blank.end == s.size()) return blank.end;
    // The cut falls after the last line feed, so "object\n\n  {" leaves "  {" with its
    // indentation. In "type x" the blank run holds no line feed, and npos keeps the line.
    return next_line(blank.last_newline);
}

// A cleaning step writing into a buffer, as a function answering a new string.
template <class Step>
std::string fresh(std::string_view s, Step step) {
    std::string out;
    step(s, out);
    return out;
}

// Python's ", ".join / "\n".join over pieces that must all be text.
std::string join_texts(const std::vector<Value> &pieces, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].is_string()) {
            throw common::TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                                    std::string(pieces[i].is_number_integer() ? "int"
                                                : pieces[i].is_number()       ? "float"
                                                : pieces[i].is_boolean()      ? "bool"
                                                : pieces[i].is_null()         ? "NoneType"
                                                : pieces[i].is_array()        ? "list"
                                                                              : "dict") +
                                    " found");
        }
        if (i) out += sep;
        out += pieces[i].get_ref<const std::string &>();
    }
    return out;
}

std::string kind_of(const Value &v) { return common::py_type_name(v); }

// Gathers the readable text of a value: a content entry is answered as it is, of whatever kind,
// and without one the pieces are joined by line feeds. So {"a": "x", "b": {"content": "y"}, "n":
// 3} gives "x\ny", the number being passed over. A nested content entry that is not text makes the
// join throw.
std::optional<Value> extract_text_values(const Value &obj) {
    std::vector<Value> pieces;
    if (obj.is_object()) {
        if (obj.contains("내용")) return obj["내용"];
        if (obj.contains("content")) return obj["content"];
        for (const auto &[k, v] : obj.items()) {
            if (v.is_string()) {
                // Strings directly in a map are taken even when empty, while those in a list must
                // be non-empty, so {"a": "", "b": "x"} gives "\nx" and ["", "x"] gives "x".
                pieces.push_back(v);
            } else if (v.is_object() || v.is_array()) {
                auto r = extract_text_values(v);
                if (r && common::truthy(*r)) pieces.push_back(std::move(*r));
            }
        }
    } else if (obj.is_array()) {
        for (const auto &v : obj) {
            auto r = extract_text_values(v);
            if (r && common::truthy(*r)) pieces.push_back(std::move(*r));
        }
    } else if (obj.is_string()) {
        return obj;
    } else {
        return std::nullopt;
    }
    // Nothing gathered is told apart from an empty text, so the caller leaves the parsed value
    // alone.
    if (pieces.empty()) return std::nullopt;
    return Value(join_texts(pieces, "\n"));
}

// An existing "content" entry is overwritten. The value is moved out before the erase, since the
// iterator is no longer valid after it.
void rename_content_key(Value &obj) {
    auto it = obj.find("내용");
    if (it == obj.end()) return;
    Value v = std::move(*it);
    obj.erase(it);
    obj["content"] = std::move(v);  // keeps an existing entry's place, else appends
}

// Renames the key in this map and in the maps below it, without entering lists. A nested map that
// has the key is renamed but not searched further: {"a": {"내용": {"내용": 1}}} becomes {"a":
// {"content": {"내용": 1}}}.
void convert_content_key(Value &obj) {
    if (!obj.is_object()) return;
    rename_content_key(obj);
    for (auto &[k, v] : obj.items()) {
        if (!v.is_object()) continue;
        if (v.contains("내용")) {
            rename_content_key(v);
        } else {
            convert_content_key(v);
        }
    }
}

// `name in parsed` for the kinds a parsed answer can have here.
bool has_field(const Value &parsed, const Value &name) {
    // A name that is not text is no possible key of a map, so it counts as missing instead of
    // throwing here.
    if (parsed.is_object()) return name.is_string() && parsed.contains(name.get_ref<const std::string &>());
    if (parsed.is_string()) {
        if (!name.is_string())
            throw common::TypeError("'in <string>' requires string as left operand, not " + kind_of(name));
        // For a bare string the test is a substring search, as Python's "in" does it, not a key
        // lookup.
        return parsed.get_ref<const std::string &>().find(name.get_ref<const std::string &>()) != std::string::npos;
    }
    // Numbers, booleans and null end here; a list does not arrive, since process_steps wraps it in
    // a map before it looks up any field.
    throw common::TypeError("argument of type '" + kind_of(parsed) + "' is not iterable");
}

// A "required" list on the schema decides alone, even when empty. Without it the flags of the
// single fields count: {"properties": {"a": {"required": true}, "b": {}}} gives ["a"].
std::vector<Value> required_fields_of(const Value &schema) {
    std::vector<Value> out;
    if (schema.contains("required")) {
        const Value &req = schema["required"];
        if (!req.is_array()) throw common::TypeError("'required' must be a list, not " + kind_of(req));
        // The entries are taken unchecked; one that is not text shows up later, in the lookup or
        // in the joined error message.
        for (const auto &v : req) out.push_back(v);
    } else if (schema.contains("properties")) {
        const Value &props = schema["properties"];
        if (!props.is_object()) throw common::TypeError("'properties' must be a dict, not " + kind_of(props));
        for (const auto &[name, field] : props.items()) {
            if (!field.is_object()) throw common::TypeError("field schema must be a dict, not " + kind_of(field));
            auto r = field.find("required");
            if (r != field.end() && common::truthy(*r)) out.push_back(Value(name));
        }
    }
    return out;
}

// Throws when a required name is absent, after logging the missing names and the names present.
// With an empty list nothing is looked up, so a parsed value of any kind passes.
void check_missing(const Value &parsed, const std::vector<Value> &required, const LogSink &log) {
    std::vector<Value> missing;
    for (const auto &name : required) {
        if (!has_field(parsed, name)) missing.push_back(name);
    }
    if (missing.empty()) return;
    Value missing_list = Value::array();
    for (const auto &m : missing) missing_list.push_back(m);
    log(LogLevel::error, "필수 필드가 누락되었습니다: " + common::py_str(missing_list));
    Value keys = Value::array();
    if (parsed.is_object()) {
        for (const auto &[k, v] : parsed.items()) keys.push_back(k);
        log(LogLevel::error, "현재 응답에 있는 필드: " + common::py_str(keys));
    } else {
        // list(parsed.keys()) fails on anything but a map
        throw common::TypeError("'" + kind_of(parsed) + "' object has no attribute 'keys'");
    }
    throw common::ValueError("필수 필드가 누락되었습니다: " + join_texts(missing, ", "));
}

common::DumpOptions indented() {
    common::DumpOptions o;
    o.ensure_ascii = false;
    o.indent = 2;
    return o;
}

// The first `limit` code points of the two-space indented JSON text of
// `value` (characters outside ASCII unescaped), plus whether the whole text
// is longer: the log shows no more, so a long answer is never written out whole.
struct Bounded {
    // A threshold for stopping, not a hard size: the checks sit between entries, so the text can
    // run somewhat past it and final_log_text makes the exact cut.
    size_t limit_bytes;
    std::string out;
    bool full() const { return out.size() > limit_bytes; }

    void string(const std::string &s) {
        // every code point is written as at least one character
        size_t room = limit_bytes + 1 - std::min(out.size(), limit_bytes + 1);
        // A string of at most room bytes has at most room code points and is written whole. A
        // longer one is cut at a code point boundary, so the writer gets no broken character.
        common::write_json_string(out, s.size() > room ? std::string_view(s).substr(0, text::byte_offset(s, room)) : s,
                                  false);
    }
    void newline(int level) {
        out += '\n';
        out.append(static_cast<size_t>(level) * 2, ' ');
    }
    // Once full, the walk returns without closing the open brackets. That does no harm because the
    // tail is cut off anyway.
    void value(const Value &v, int level) {
        if (full()) return;
        if (v.is_object() && !v.empty()) {
            out += '{';
            bool first = true;
            for (const auto &[k, item] : v.items()) {
                if (full()) return;
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                string(k);
                out += ": ";
                value(item, level + 1);
            }
            newline(level);
            out += '}';
        } else if (v.is_array() && !v.empty()) {
            out += '[';
            bool first = true;
            for (const auto &item : v) {
                if (full()) return;
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                value(item, level + 1);
            }
            newline(level);
            out += ']';
        } else if (v.is_string()) {
            string(v.get_ref<const std::string &>());
        } else {
            // Empty maps and lists come here as well as numbers, booleans and null, so they are
            // written in their short form without line breaks.
            out += common::dumps(v, indented());
        }
    }
};

std::string final_log_text(const Value &v) {
    // FINAL_LOG_CHARS code points take at most 4 bytes each
    Bounded b{FINAL_LOG_CHARS * 4, {}};
    b.value(v, 0);
    // The byte limit is 8000, and a text stopped early has at least 8001 bytes, which is more than
    // 2000 code points at 4 bytes each. So a stopped text always passes this test and gets its
    // "...".
    if (text::cp_len(b.out) > FINAL_LOG_CHARS) return text::cp_slice(b.out, 0, FINAL_LOG_CHARS) + "...";
    return b.out;
}

// Changes the fields of the parsed map in place to the type the schema names, for "string" and
// "array" only. The walk goes over the answer's fields, so a field unknown to the schema stays as
// it is and one the answer lacks is not added.
void convert_types(Value &parsed, const Value &schema, const LogSink &log) {
    Value empty = Value::object();
    // Without "properties" the pointer stays on the empty map, so the lookups below need no null
    // test and find nothing.
    const Value *props = &empty;
    if (schema.contains("properties")) {
        props = &schema["properties"];
        if (!props->is_object()) throw common::TypeError("'properties' must be a dict, not " + kind_of(*props));
    }
    // A bare JSON string can pass the field checks, which search it as text, and is refused here.
    if (!parsed.is_object()) throw common::TypeError("'" + kind_of(parsed) + "' object has no attribute 'items'");
    for (auto &[field, value] : parsed.items()) {
        auto f = props->find(field);
        if (f == props->end()) continue;
        if (!f->is_object()) throw common::TypeError("field schema must be a dict, not " + kind_of(*f));
        auto t = f->find("type");
        if (t == f->end() || !t->is_string()) continue;
        const std::string &expected = t->get_ref<const std::string &>();
        if (expected == "string" && !value.is_string()) {
            // A map becomes indented JSON, a list one line per item, and anything else, null
            // included, its Python text form.
            if (value.is_object()) {
                value = common::dumps(value, indented());
            } else if (value.is_array()) {
                std::string joined;
                bool first = true;
                for (const auto &item : value) {
                    if (!first) joined += '\n';
                    first = false;
                    joined += item.is_object() ? common::dumps_unicode(item) : common::py_str(item);
                }
                value = std::move(joined);
            } else {
                value = common::py_str(value);
            }
            log(LogLevel::debug, "필드 '" + field + "'의 값을 문자열로 변환했습니다");
        } else if (expected == "array" && !value.is_array()) {
            Value list = Value::array();
            if (value.is_string()) {
                std::string_view s = value.get_ref<const std::string &>();
                // Empty lines count as items: "a\n\nb" gives ["a", "", "b"], and an empty string
                // gives a list with one empty item.
                walk_lines(s, [&](size_t p, size_t nl) {
                    list.push_back(std::string(s.substr(p, nl == std::string_view::npos ? s.npos : nl - p)));
                    return next_line(nl);
                });
            } else {
                list.push_back(std::move(value));
            }
            // The assignment waits until the list is complete, because the line views point into
            // the string it replaces.
            value = std::move(list);
            log(LogLevel::debug, "필드 '" + field + "'의 값을 배열로 변환했습니다");
        }
    }
}

}  // namespace

// Drops each line that consists of a keyword, together with the blank lines after it. The output
// is cleared first, so the input must not be a view of it.
void remove_keyword_lines_into(std::string_view s, std::string &out) {
    out.clear();
    out.reserve(s.size());
    walk_lines(s, [&](size_t p, size_t nl) {
        // The skip may pass several lines at once, so it is answered directly as the next start
        // instead of going through nl, which is only the end of the first line.
        size_t skip = keyword_line_end(s, p);
        if (skip != std::string_view::npos) return skip;
        out.append(s.substr(p, nl == std::string_view::npos ? s.npos : nl + 1 - p));
        return next_line(nl);
    });
}

std::string remove_keyword_lines(std::string_view s) { return fresh(s, remove_keyword_lines_into); }

// Up to the first line with a "{", blank lines and bare structure keywords are dropped and other
// prose is kept; from that line on everything is kept. So "Hi\n\n  object\n{" becomes "Hi\n{".
void filter_leading_lines_into(std::string_view s, std::string &out) {
    out.clear();
    out.reserve(s.size());
    bool started = false, first = true;
    walk_lines(s, [&](size_t p, size_t nl) {
        std::string_view line = s.substr(p, nl == std::string_view::npos ? s.npos : nl - p);
        bool keep = true;
        if (!started) {
            if (line.find('{') != std::string_view::npos) {
                started = true;
            } else {
                std::string_view stripped = text::strip(line);
                keep = !stripped.empty() && !one_of(STRUCTURE_KEYWORDS, stripped);
            }
        }
        if (keep) {
            // The line feed goes before each kept line but the first, so dropped lines leave no
            // empty line at the top and the text's last line gains no ending.
            if (!first) out += '\n';
            first = false;
            out.append(line);
        }
        return next_line(nl);
    });
}

std::string filter_leading_lines(std::string_view s) { return fresh(s, filter_leading_lines_into); }

// Reduces a line feed, and the white space after it up to the last line feed of that run, to one
// line feed. So "a\n \n  b" becomes "a\n  b": the blank line goes and the indentation of the next
// stays.
void collapse_blank_lines_into(std::string_view s, std::string &out) {
    out.clear();
    out.reserve(s.size());
    size_t p = 0;
    while (p < s.size()) {
        if (s[p] != '\n') {
            out += s[p++];
            continue;
        }
        size_t last_nl = run_from(s, p + 1, true).last_newline;
        out += '\n';
        // With a second line feed in the run, everything up to the last one
        // goes; otherwise the run stays as written.
        p = (last_nl == std::string_view::npos ? p : last_nl) + 1;
    }
}

std::string collapse_blank_lines(std::string_view s) { return fresh(s, collapse_blank_lines_into); }

// Takes off the fence marks around each block and keeps what is inside. A block opens with three
// backticks, optionally followed by "json", and a line feed, and it closes at the next line that
// begins with three backticks.
std::string remove_code_fences(std::string_view s) {
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t open = s.find("```", p);
        if (open == std::string_view::npos) break;
        size_t after = open + 3;
        // The tag is skipped only when the line ends right after it; with another word there, the
        // mark does not open a block and stays in the text.
        if (s.substr(after, 4) == "json" && s.substr(after + 4, 1) == "\n") after += 4;
        size_t close = std::string_view::npos;
        // The search starts after the opening line feed, so that one cannot also serve as the line
        // feed of the closing mark.
        if (s.substr(after, 1) == "\n") close = s.find("\n```", after + 1);
        if (close == std::string_view::npos) {
            // No fenced block starts here; the search goes on from the next character.
            out.append(s.substr(p, open + 1 - p));
            // Going on by one character lets a run of four backticks be tried again from its
            // second one.
            p = open + 1;
            continue;
        }
        out.append(s.substr(p, open - p));
        out.append(s.substr(after + 1, close - after - 1));
        // The closing mark is four bytes, the line feed and three backticks; a line feed after it
        // stays in the text.
        p = close + 4;
    }
    out.append(s.substr(p));
    return out;
}

namespace {

// One attempt at an answer: clean, cut, parse, then check against the schema. Failures leave as
// exceptions for process_json_response to wrap. The input must not point into the thread's
// buffers, because the first cleaning step clears one of them.
Value process_steps(std::string_view result, const common::Value *schema, int64_t depth, const LogSink &log) {
    log(LogLevel::debug, "응답 검증 시작...");
    std::string_view trimmed = text::strip(result);
    if (trimmed.empty()) {
        log(LogLevel::info, "==============응답이 비어있습니다");
        throw common::ValueError("응답이 비어있습니다");
    }
    // Two scratch buffers per thread keep their capacity between calls, so
    // long answers are not paid for again in fresh pages at every step.
    thread_local std::string buf_a, buf_b;
    // The destructor runs on each way out, throws and retries included, and gives back a buffer
    // that has grown beyond 8 MiB. Swapping with an empty string frees the memory, where clear
    // would keep the capacity. A retry can therefore free what this call's work points to, so work
    // must not be read after one.
    struct Release {
        ~Release() {
            constexpr size_t KEEP = size_t(8) << 20;
            if (buf_a.capacity() > KEEP) std::string().swap(buf_a);
            if (buf_b.capacity() > KEEP) std::string().swap(buf_b);
        }
    } release;
    // The steps alternate between the buffers, input to a, a to b, and the cut part of b back to
    // a, so each reads from memory it does not write.
    remove_keyword_lines_into(trimmed, buf_a);
    filter_leading_lines_into(buf_a, buf_b);
    std::string_view span = buf_b;
    size_t open = span.find('{');
    size_t close = span.rfind('}');
    // With the closing brace ahead of the opening one, as in "} {", the test fails and the whole
    // filtered text is used.
    if (open != std::string::npos && close != std::string::npos && close + 1 > open) {
        // The start is measured before span is narrowed, since the offset belongs to the longer
        // text. The logged positions are code points of the filtered text, not of the raw answer,
        // and the end is exclusive.
        size_t start_cp = text::cp_index(span, open);
        span = span.substr(open, close + 1 - open);
        size_t end_cp = start_cp + text::cp_len(span);
        log(LogLevel::debug, "JSON 부분 추출: " + std::to_string(start_cp) + "~" + std::to_string(end_cp));
    } else {
        log(LogLevel::warning, "JSON 형식 찾을 수 없음, 원본 텍스트 사용");
    }
    collapse_blank_lines_into(span, buf_a);
    std::string_view work = buf_a;

    Value parsed;
    std::optional<std::string> parse_error;
    // A parser failure is only noted here, as a copied message, because the retry below needs it
    // after the exception is gone.
    try {
        parsed = common::loads_keeping_surrogates(work);
    } catch (const common::ValueError &e) {
        parse_error = e.what();
    } catch (const common::RecursionError &e) {
        // too deep to read is as unreadable as malformed
        parse_error = e.what();
    }
    if (parse_error) {
        log(LogLevel::error, "JSON 파싱 실패: " + *parse_error);
        // A model that fenced part of its object (a value, a few members) in
        // a code block: the fences go, and the object is read again.
        std::string unfenced;
        if (work.find("```") != std::string_view::npos) {
            log(LogLevel::debug, "백틱 제거 시도");
            unfenced = remove_code_fences(work);
            size_t o = unfenced.find('{');
            size_t c = o == std::string::npos ? std::string::npos : unfenced.rfind('}');
            // Removing fences can leave other text around the object, so the cut to the outermost
            // braces is made again before the retry.
            if (o != std::string::npos && c != std::string::npos && c > o) {
                std::string narrowed = unfenced.substr(o, c + 1 - o);
                return process_json_response(narrowed, schema, depth + 1, log);
            }
            // Reached only when the unfenced text has no brace pair in order, so the test below
            // fails too and the parser's message is thrown.
            work = unfenced;
        }
        size_t o = work.find('{');
        size_t c = o == std::string::npos ? std::string::npos : work.rfind('}');
        // Without a brace pair there is nothing to retry. With one, the cut text goes through all
        // the steps again, and for text they can no longer change it is the depth limit that ends
        // the retries.
        if (o == std::string::npos || c == std::string::npos || c < o) {
            throw common::ValueError("JSON 파싱 실패: " + *parse_error);
        }
        // the retry reuses this thread's buffers: it gets a copy of its text
        std::string narrowed(work.substr(o, c + 1 - o));
        return process_json_response(narrowed, schema, depth + 1, log);
    }
    log(LogLevel::debug, "JSON 파싱 성공");

    // A list gets here only when no braces were cut out before: [1, 2] becomes {"content":
    // "1\n2"}, while [{"a": 1}] has already been narrowed to its object.
    if (parsed.is_array()) {
        log(LogLevel::debug, "리스트 형태의 응답을 문자열로 변환합니다");
        std::string joined;
        bool first = true;
        for (const auto &item : parsed) {
            if (!first) joined += '\n';
            first = false;
            joined += common::py_str(item);
        }
        Value m = Value::object();
        m["content"] = std::move(joined);
        parsed = std::move(m);
    }
    // This has to come before the schema checks, which look for "content" and would not find the
    // Korean key.
    convert_content_key(parsed);

    // A null pointer, a JSON null and an empty map all mean that there is no schema; the value
    // then goes straight to the final log.
    if (schema && !schema->is_null() && !(schema->is_object() && schema->empty())) {
        log(LogLevel::debug, "JSON 스키마 검증 시작...");
        std::vector<Value> required = required_fields_of(*schema);
        bool content_required = false;
        for (const auto &r : required) {
            if (r.is_string() && r.get_ref<const std::string &>() == "content") content_required = true;
        }
        // When "content" is not among the required names, the fields are only checked for
        // presence: no types are converted and the final log lines are not written.
        if (!content_required) {
            check_missing(parsed, required, log);
            return parsed;
        }
        if (!has_field(parsed, Value("content"))) {
            auto text_content = extract_text_values(parsed);
            // The gathered text replaces the whole map, so {"body": "B", "n": 3} becomes
            // {"content": "B"}. Without any text the value stays as parsed, and the check below
            // reports the missing field.
            if (text_content && common::truthy(*text_content)) {
                Value m = Value::object();
                m["content"] = std::move(*text_content);
                parsed = std::move(m);
            }
        }
        // The check runs after the replacement, on the value that will be returned, and before the
        // conversion, so no work is done on an answer that is refused.
        check_missing(parsed, required, log);
        convert_types(parsed, *schema, log);
    }

    log(LogLevel::info, "=== 최종 처리된 JSON ===");
    log(LogLevel::info, final_log_text(parsed));
    log(LogLevel::info, "==================");
    return parsed;
}

}  // namespace

// The entry point, also called by process_steps for each retry. A std::exception from the steps
// leaves as a ValueError with the prefix, and since every level wraps again, an error from a retry
// carries the prefix once per level it passed.
common::Value process_json_response(std::string_view result, const common::Value *schema, int64_t depth,
                                    const LogSink &log) {
    // This test lies outside the try block, so its message gets no prefix and no log lines at this
    // level; the attempt that made the call adds them.
    if (depth > MAX_DEPTH) {
        throw common::ValueError("JSON 파싱 최대 재시도 초과 (depth=" + std::to_string(depth) + ")");
    }
    try {
        return process_steps(result, schema, depth, log);
    } catch (const std::exception &e) {
        std::string err = e.what();
        log(LogLevel::error, PREFIX + err);
        // Each level logs the text it was given, so a retry shows the narrowed text and the first
        // call the model's own answer.
        log(LogLevel::error, "원본 응답: " + text::cp_slice(result, 0, ANSWER_LINE_CHARS));
        throw common::ValueError(PREFIX + err);
    }
}

// Collects a span for each closing brace that has a partner, then tries them from the last end
// backwards. In {"a": {"b": 1}} the outer object ends last and is tried before the inner one.
// Braces inside strings count like others, so a span is only a candidate until the reader accepts
// it.
std::optional<std::string> extract_last_json_object(std::string_view s) {
    // The brace-counted start of every "}" in one forward pass: the backward
    // count from a "}" stops at the innermost "{" still open before it. Each
    // span also records how deep its braces nest, so that a hostile answer of
    // many thousand nested braces is not handed to the reader once per brace.
    struct Open {
        size_t pos;
        size_t depth;  // braces open before this one
        // The greatest number of braces open at once while this one was open, itself and those
        // before it included.
        size_t deepest;
    };
    struct Span {
        size_t start, end, nesting;
    };
    std::vector<Open> open_stack;
    std::vector<Span> spans;  // in order of end
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '{') {
            size_t d = open_stack.size();
            // A new brace is its own deepest level so far: the first gets depth 0 and deepest 1,
            // one directly inside it 1 and 2.
            open_stack.push_back({i, d, d + 1});
        } else if (s[i] == '}' && !open_stack.empty()) {
            Open o = open_stack.back();
            open_stack.pop_back();
            // Subtracting the braces open before it leaves the span's own nesting: in "{{}}" the
            // inner span gets 2 - 1 = 1 and the outer 2 - 0 = 2.
            spans.push_back({o.pos, i, o.deepest - o.depth});
            // The depth reached is handed to the enclosing brace at each close, so it gets to the
            // outermost one without a second pass.
            if (!open_stack.empty()) open_stack.back().deepest = std::max(open_stack.back().deepest, o.deepest);
        }
    }
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->nesting > static_cast<size_t>(common::NESTING_DEPTH_MAX)) continue;  // the reader refuses it
        std::string_view candidate = s.substr(it->start, it->end + 1 - it->start);
        // The parse only tests the candidate; the caller gets its text. The nesting test counts
        // braces alone, so deep square brackets can still raise RecursionError, and like malformed
        // text that moves the search on to the next span.
        try {
            (void)common::loads(candidate);
            return std::string(candidate);
        } catch (const common::ValueError &) {
        } catch (const common::RecursionError &) {
        }
    }
    return std::nullopt;
}

}  // namespace plancraft::llm
