// The regex wrapper against Python itself: tests/cpp/common/data/regex_cases.jsonl
// holds what Python 3.11's `re` answered for each case (tools/regex_cases/).
#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace rx = common::regex;
using common::Value;

namespace {

// One line of the case file, decoded. `expect` stays null when `error` is set, and `line` keeps
// the raw JSON so that a failed expectation can print the exact case.
struct Case {
    std::string op, pattern, flags, text;
    Value args, expect;
    bool error = false;
    std::string line;
};

// Blank lines and lines starting with '#' are skipped. A file that cannot be opened yields an
// empty list, not an error, because getline() fails at once on the bad stream.
std::vector<Case> load_cases() {
    std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/cpp/common/data/regex_cases.jsonl");
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Value v = Value::parse(line);
        Case c;
        c.op = v["op"];
        c.pattern = v["pattern"];
        c.flags = v["flags"];
        c.text = v["text"];
        c.args = v["args"];
        // The mere presence of the "error" key marks a case that must fail; its value is not read,
        // and `expect` is looked up only without it.
        c.error = v.contains("error");
        if (!c.error) c.expect = v["expect"];
        c.line = line;
        cases.push_back(std::move(c));
    }
    return cases;
}

// Each letter adds one bit, so "IM" gives IGNORECASE | MULTILINE and "" gives 0. A letter outside
// the five adds nothing and raises no error.
unsigned flag_bits(const std::string &f) {
    unsigned bits = 0;
    for (char ch : f) {
        switch (ch) {
            case 'I':
                bits |= rx::IGNORECASE;
                break;
            case 'M':
                bits |= rx::MULTILINE;
                break;
            case 'S':
                bits |= rx::DOTALL;
                break;
            case 'X':
                bits |= rx::VERBOSE;
                break;
            case 'A':
                bits |= rx::ASCII;
                break;
        }
    }
    return bits;
}

// A group that took no part becomes JSON null, which keeps it apart from a group that matched an
// empty text.
Value opt_text(const std::optional<std::string> &s) { return s ? Value(*s) : Value(nullptr); }

// Offsets are recorded twice: `span` in code points, as Python counts, and `bspan` in UTF-8 bytes.
// For 세계 found in "가 세계" the span is [2, 4] and the bspan [4, 10], as 가 takes three bytes and the
// blank one.
Value match_record(const rx::Match &m) {
    Value r = Value::object();
    r["span"] = Value::array({m.cp_start(), m.cp_end()});
    r["bspan"] = Value::array({m.start(), m.end()});
    Value groups = Value::array(), spans = Value::array();
    // Starts at 1 because group 0 is the whole match, already held by `span`.
    for (size_t g = 1; g <= m.group_count(); ++g) {
        groups.push_back(opt_text(m.group(g)));
        if (m.matched(g))
            spans.push_back(Value::array({m.cp_start(g), m.cp_end(g)}));
        else
            spans.push_back(Value::array({-1, -1}));
    }
    r["groups"] = groups;
    r["spans"] = spans;
    Value gd = Value::object();
    for (const auto &[name, text] : m.groupdict()) gd[name] = opt_text(text);
    r["groupdict"] = gd;
    return r;
}

// A missing key reads as 0, which is also Python's default for pos, maxsplit and count; for the
// last two 0 means no limit.
size_t arg(const Value &args, const char *key) { return args.contains(key) ? args[key].get<size_t>() : 0; }

// Runs one case and returns what the wrapper answered, in the generator's shape.
Value run(const Case &c) {
    // Answered before the Regex is built, so the case's pattern is not compiled for this op.
    if (c.op == "escape") return rx::escape(c.text);
    // A bad pattern throws here whatever the op is, and check() turns that into the verdict.
    rx::Regex re(c.pattern, flag_bits(c.flags));
    if (c.op == "compile") return Value{{"groups", re.groups()}};
    if (c.op == "search" || c.op == "match" || c.op == "fullmatch") {
        size_t pos = arg(c.args, "pos");
        auto m = c.op == "search"  ? re.search(c.text, pos)
                 : c.op == "match" ? re.match(c.text, pos)
                                   : re.fullmatch(c.text, pos);
        return m ? match_record(*m) : Value(nullptr);
    }
    if (c.op == "finditer") {
        Value out = Value::array();
        for (const auto &m : re.finditer(c.text, arg(c.args, "pos"))) out.push_back(match_record(m));
        return out;
    }
    if (c.op == "findall") {
        Value out = Value::array();
        for (const auto &row : re.findall(c.text)) out.push_back(row);
        return out;
    }
    if (c.op == "count") return re.count(c.text);
    if (c.op == "split") {
        Value out = Value::array();
        for (const auto &part : re.split(c.text, arg(c.args, "maxsplit"))) out.push_back(opt_text(part));
        return out;
    }
    if (c.op == "sub") return re.sub(c.args["repl"].get<std::string>(), c.text, arg(c.args, "count"));
    if (c.op == "subn") {
        auto [s, n] = re.subn(c.args["repl"].get<std::string>(), c.text, arg(c.args, "count"));
        return Value::array({s, n});
    }
    // Not a common::Error, so it passes through the handler in check() and fails the test even for
    // a case that expects an error.
    throw std::runtime_error("unknown op " + c.op);
}

// "ok" when the wrapper agrees with Python on the case, else what differs.
std::string check(const Case &c) {
    try {
        // run() comes back normally only if nothing threw, so a result for a case marked `error`
        // is itself a mismatch.
        Value got = run(c);
        if (c.error) return "expected an error, got " + got.dump();
        // Python reports -1 spans for unmatched groups; compare through dumps.
        if (got.dump() != c.expect.dump()) return "got " + got.dump() + "\n  want " + c.expect.dump();
        return "ok";
    } catch (const common::Error &e) {
        // Any common::Error satisfies an error case; neither its kind nor its message is compared
        // here.
        if (c.error) return "ok";
        return std::string("unexpected error: ") + e.what();
    }
}

}  // namespace

// The size assertion comes first because the loop below would pass without checking anything if no
// cases were loaded. EXPECT_EQ then lets the loop go on after a mismatch, so one run shows every
// differing case.
TEST(Regex, MatchesPythonOnEveryCase) {
    auto cases = load_cases();
    ASSERT_GT(cases.size(), 100u);
    for (const auto &c : cases) EXPECT_EQ(check(c), "ok") << c.line;
}

TEST(Regex, SharedPatternsAcrossThreads) {
    auto cases = load_cases();
    // Kept index for index with `cases`: a pattern that does not compile leaves a nullopt in its
    // place, so compiled[k] still belongs to cases[k].
    std::vector<std::optional<rx::Regex>> compiled;
    for (const auto &c : cases) {
        try {
            compiled.emplace_back(rx::Regex(c.pattern, flag_bits(c.flags)));
        } catch (const common::Error &) {
            compiled.emplace_back(std::nullopt);
        }
    }
    // The threads only count mismatches, in an atomic, and the one assertion is made after they
    // have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // All eight threads use the same Regex objects at the same time, 20 rounds each, so state
        // shared between calls on one pattern would show up as wrong matches.
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                for (size_t k = 0; k < cases.size(); ++k) {
                    if (!compiled[k] || cases[k].op != "finditer") continue;
                    Value out = Value::array();
                    for (const auto &m : compiled[k]->finditer(cases[k].text)) out.push_back(match_record(m));
                    if (out.dump() != cases[k].expect.dump()) ++failures;
                }
            }
        });
    }
    // The lambdas hold references to `cases`, `compiled` and `failures`, so every thread must end
    // before these leave scope and before the count is read.
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Regex, InvalidPatternThrowsValueErrorWithMessage) {
    try {
        rx::Regex bad("(abc");
        FAIL() << "no error";
    } catch (const common::ValueError &e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("(abc"), std::string::npos) << msg;
        EXPECT_NE(msg.find("parenthesis"), std::string::npos) << msg;
    }
    // Python refuses a backslash before an ASCII letter that forms no known escape, and so must
    // the wrapper.
    EXPECT_THROW(rx::Regex("\\q"), common::ValueError);
}

TEST(Regex, CallbackSubstitution) {
    rx::Regex re("(\\d+)");
    // The callback sees code point offsets: in "가1나22다" the digits start at 1 and 3, whereas byte
    // offsets would give 3 and 7.
    auto [out, n] = re.subn([](const rx::Match &m) { return "<" + std::to_string(m.cp_start()) + ">"; }, "가1나22다");
    EXPECT_EQ(out, "가<1>나<3>다");
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(re.sub([](const rx::Match &m) { return std::string(m.view(1)) + "!"; }, "a1b2", 1), "a1!b2");
}

TEST(Regex, ByteAndCodePointOffsets) {
    rx::Regex re("세계");
    std::string text = "😀 안녕 세계";
    auto m = re.search(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cp_start(), 5u);
    // The emoji takes 4 bytes, each blank 1 and 안녕 6, so byte 12 is code point 5.
    EXPECT_EQ(m->start(), 4u + 1 + 6 + 1);
    EXPECT_EQ(text.substr(m->start(), m->end() - m->start()), "세계");
    // The start is given in bytes, but the match still counts code points from the beginning of
    // the text, hence 5 and not 0.
    auto from_bytes = re.search_bytes(text, m->start());
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(from_bytes->cp_start(), 5u);
    EXPECT_FALSE(re.search_bytes(text, m->end()));
}

TEST(Regex, NamedGroupsAndExpand) {
    rx::Regex re("(?P<k>\\w+)=(?P<v>\\w*)");
    auto m = re.search("키=값");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->group("k"), "키");
    EXPECT_EQ(m->expand("\\g<v>:\\g<k>"), "값:키");
    EXPECT_THROW(m->group("missing"), common::KeyError);
    ASSERT_EQ(re.groupindex().size(), 2u);
    // The second entry pairs the name v with its group number 2; list positions start at 0, group
    // numbers at 1.
    EXPECT_EQ(re.groupindex()[1].first, "v");
    EXPECT_EQ(re.groupindex()[1].second, 2u);
}

TEST(Regex, InvalidUtf8SubjectIsAValueError) {
    rx::Regex re("a");
    // The pattern already matches the first byte, yet the search must throw: the whole subject is
    // checked, not just the part up to the match.
    EXPECT_THROW(re.search(std::string("a\xff", 2)), common::ValueError);
}

// The file separator 0x1C counts as whitespace in Python; the zero-width space 0x200B and the
// Mongolian vowel separator 0x180E do not.
TEST(Regex, PythonSpaceSet) {
    EXPECT_TRUE(rx::is_python_space(0x1C));
    EXPECT_TRUE(rx::is_python_space(0x3000));
    EXPECT_FALSE(rx::is_python_space(0x180E));
    EXPECT_FALSE(rx::is_python_space(0x200B));
}

TEST(Regex, SubjectCheckAgreesWithTheStrictDecoder) {
    // The wrapper's fast UTF-8 check must refuse exactly what Python's decoder refuses.
    rx::Regex re("x");
    // The fixed seed gives the same strings on every run, so the round number printed on failure
    // is enough to find the string again.
    std::mt19937 rng(5);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xA0, 0x9F,
                                         0xED, 0xEF, 0xF0, 0x90, 0x8F, 0xF4, 0xF5, 0xFF, 0xEA, 0xB0, 0x80};
    for (int round = 0; round < 20000; ++round) {
        std::string s;
        int n = static_cast<int>(rng() % 20);
        // About two bytes in three come from the table and the rest from the full range, in
        // strings of 0 to 19 bytes.
        for (int k = 0; k < n; ++k)
            s += static_cast<char>(rng() % 3 ? interesting[rng() % sizeof interesting] : rng() % 256);
        bool valid = common::text::is_valid_utf8(s);
        bool accepted = true;
        try {
            re.search(s);
        } catch (const common::ValueError &) {
            accepted = false;
        }
        ASSERT_EQ(accepted, valid) << round;
    }
}
