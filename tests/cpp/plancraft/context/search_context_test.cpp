// The search-context stages over fake ports: the list cut, the web hit
// validation, the in-process search's flow (cache, plugin, save, failures,
// cancellation) and the prompt contexts' texts, labels and failure frame.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "services/report/plancraft/context/prompt_context.hpp"
#include "services/report/plancraft/context/service_search.hpp"
#include "services/report/plancraft/context/web_cache.hpp"
#include "services/report/plancraft/context/web_search.hpp"

namespace pc = plancraft::context;
using common::Value;
using plancraft::LogLevel;

namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// The end follows Python's items[:end]: a negative end counts back from the size, and the result
// is held between 0 and the size. For example, -2 of 5 keeps 3, while -9 of 5 would be -4 and
// keeps 0.
TEST(SliceEnd, FollowsPythonSlices) {
    struct Case {
        int64_t end;
        size_t size, kept;
    };
    // The two int64_t extremes check that neither the addition of the size nor the signed and
    // unsigned comparison wraps: the largest end keeps all 4 items and the smallest keeps none.
    for (auto c : {Case{0, 8, 0}, Case{5, 8, 5}, Case{5, 3, 3}, Case{-2, 5, 3}, Case{-9, 5, 0}, Case{-1, 0, 0},
                   Case{INT64_MAX, 4, 4}, Case{INT64_MIN, 4, 0}})
        EXPECT_EQ(pc::slice_end(c.end, c.size), c.kept) << c.end << " of " << c.size;
}

// Defaults fill in for missing keys only. In the second input title and engine are present as null
// and stay null, the given type is replaced by "web", and the extra key z is dropped. Comparing
// the dumped text also fixes the order of the keys.
TEST(WebSearchRecord, ValidationTable) {
    auto record = pc::web_search_record(Value::parse(R"({"url": "u"})"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(), R"({"type":"web","title":"제목 없음","url":"u","description":"","engine":"unknown"})");
    record = pc::web_search_record(Value::parse(R"({"engine": null, "type": "x", "url": " ", "title": null, "z": 1})"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->dump(), R"({"type":"web","title":null,"url":" ","description":"","engine":null})");
    // A hit needs to be a map with a truthy url in Python's sense, so an empty text, null, 0 and
    // an empty map all reject it. The url of one space above is truthy and passes.
    for (const char *raw : {R"({"url": ""})", R"({"url": null})", R"({"url": 0})", R"({"url": {}})", R"({})",
                            R"("https://e.org")", "[]", "null", "3"})
        EXPECT_FALSE(pc::web_search_record(Value::parse(raw))) << raw;
}

// ---- the in-process search ----------------------------------------------------

struct Ref : plancraft::cache::HostValue {
    // The search stage handles hits as opaque host values, and this one carries the JSON that the
    // fake reads back with val.
    explicit Ref(Value v) : value(std::move(v)) {}
    Value value;
};
pc::HostRef ref(Value v) { return std::make_shared<Ref>(std::move(v)); }
// The cast is unchecked, so the reference has to be non-null and made by ref above.
Value val(const pc::HostRef &r) { return static_cast<const Ref &>(*r).value; }

// Each port call is answered from the fields, which a test sets before it searches. Results of
// save go to saved and never into cache, so a second search on the same fake misses again and asks
// the plugin again.
struct FakeWebSearch final : pc::WebSearchHost {
    std::optional<std::vector<Value>> cache;
    std::function<std::optional<std::vector<Value>>()> plugin = [] { return std::nullopt; };
    std::vector<std::vector<Value>> saved;
    Lines lines;
    int traces = 0;

    void log(LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    std::string cache_key(const std::string &query) override { return pc::cache_key(query); }
    std::optional<std::vector<pc::HostRef>> cached(const std::string &) override {
        // An empty entry is reported just like an absent one, as no cached result.
        if (!cache || cache->empty()) return std::nullopt;
        std::vector<pc::HostRef> out;
        for (auto &v : *cache) out.push_back(ref(v));
        return out;
    }
    std::optional<std::vector<pc::HostRef>> plugin_search(const std::string &, int64_t) override {
        auto hits = plugin();
        if (!hits) return std::nullopt;
        std::vector<pc::HostRef> out;
        for (auto &v : *hits) out.push_back(ref(v));
        return out;
    }
    // The real validation runs here, so the flow tests see the same rejections as the table test
    // above.
    std::optional<pc::HostRef> validated(const pc::HostRef &hit) override {
        auto record = pc::web_search_record(val(hit));
        if (!record) return std::nullopt;
        return ref(*record);
    }
    void save(const std::string &key, const std::vector<pc::HostRef> &records) override {
        // The expected key is fixed, so a test whose search reaches save has to use the query "q".
        EXPECT_EQ(key, pc::cache_key("q"));
        std::vector<Value> values;
        for (auto &r : records) values.push_back(val(r));
        saved.push_back(values);
    }
    void print_trace(const std::exception_ptr &) override { ++traces; }
};

// Makes n valid hits whose urls are "0" to n-1, so that each passes validation.
std::vector<Value> urls(int n) {
    std::vector<Value> out;
    for (int i = 0; i < n; ++i) out.push_back(Value{{"url", std::to_string(i)}});
    return out;
}

// The limit applies to cached results too: 8 entries are cut to 5. The plugin throws if it is
// asked, and the exact list of lines shows that nothing but the cache message was logged.
TEST(WebSearch, CacheHitAsksNothingElse) {
    FakeWebSearch host;
    host.cache = urls(8);
    host.plugin = []() -> std::optional<std::vector<Value>> { throw std::logic_error("asked"); };
    EXPECT_EQ(pc::web_search(host, "q", 5).size(), 5u);
    EXPECT_EQ(host.lines, (Lines{{LogLevel::debug, "[WebSearch] 캐시된 결과 사용: q"}}));
    EXPECT_TRUE(host.saved.empty());
}

// Saving comes before the cut, so the cache gets the full set of valid hits whatever limit this
// caller gave.
TEST(WebSearch, MissCachesEveryGoodHitAndCuts) {
    FakeWebSearch host;
    host.cache = std::vector<Value>{};  // an empty entry is a miss
    // Five raw hits come back: urls 0, 1 and 2, a plain text in second place, and a map without a
    // url. The last two fail validation, which leaves 3 to save.
    host.plugin = [] {
        auto hits = urls(3);
        hits.insert(hits.begin() + 1, Value("text"));
        hits.push_back(Value{{"title", "no url"}});
        return std::optional(hits);
    };
    auto got = pc::web_search(host, "q", 0);
    EXPECT_TRUE(got.empty());
    ASSERT_EQ(host.saved.size(), 1u);
    EXPECT_EQ(host.saved[0].size(), 3u);
    EXPECT_EQ(host.lines.back(), std::pair(LogLevel::debug, std::string("[WebSearch] 검색 결과 캐시 저장: 3개")));
    // The limit is a Python slice end, so -1 drops the last of the 3 valid hits and returns 2.
    EXPECT_EQ(pc::web_search(host, "q", -1).size(), 2u);
}

// An ordinary error becomes an empty result with one error line and one trace. A cancellation has
// to leave the search untouched, without a trace or an error line, so that the caller learns that
// the work was stopped.
TEST(WebSearch, FailuresEndEmptyAndCancellationPasses) {
    FakeWebSearch host;
    host.plugin = []() -> std::optional<std::vector<Value>> { throw common::RuntimeError("엔진 오류"); };
    EXPECT_TRUE(pc::web_search(host, "q", 5).empty());
    EXPECT_EQ(host.lines.back(), std::pair(LogLevel::error, std::string("[WebSearch] 웹 검색 실패: 엔진 오류")));
    EXPECT_EQ(host.traces, 1);

    FakeWebSearch cancelled;
    cancelled.plugin = []() -> std::optional<std::vector<Value>> { throw common::CancelledError("cancelled"); };
    EXPECT_THROW(pc::web_search(cancelled, "q", 5), common::CancelledError);
    EXPECT_TRUE(cancelled.saved.empty());
    EXPECT_EQ(cancelled.traces, 0);
    EXPECT_EQ(cancelled.lines.size(), 1u);  // the start line only

    // The default plugin answers nullopt, which ends as an empty result with a warning rather than
    // an error.
    FakeWebSearch none;
    EXPECT_TRUE(pc::web_search(none, "q", 5).empty());
    EXPECT_EQ(none.lines.back(), std::pair(LogLevel::warning, std::string("[WebSearch] 검색 결과 없음: q")));
}

// ---- the prompt contexts ------------------------------------------------------

pc::HitEntry text(const std::string &t) { return {true, true, t, "str"}; }
// Differs from text in the second flag, which is false for an entry that is not a text; shown is
// its printed form and kind its Python type name.
pc::HitEntry other(const std::string &shown, const std::string &kind) { return {true, false, shown, kind}; }

// One answer function serves all four searches, and used records which of them was called. The
// external flag switches the RAG and the web client together.
struct FakePrompt final : pc::PromptHost {
    bool external = true;
    std::function<pc::Hits()> answer = [] { return std::nullopt; };
    Lines lines;
    std::vector<std::string> used;
    void log(LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    bool external_rag_ready() override { return external; }
    bool external_web_ready() override { return external; }
    pc::Hits rag_external(const std::string &, int64_t, int64_t keep) override {
        used.push_back("rag_external:" + std::to_string(keep));
        return answer();
    }
    pc::Hits rag_fallback(const std::string &, int64_t keep) override {
        used.push_back("rag_fallback:" + std::to_string(keep));
        return answer();
    }
    pc::Hits web_external(const std::string &, int64_t) override {
        used.push_back("web_external");
        return answer();
    }
    pc::Hits web_fallback(const std::string &, int64_t) override {
        used.push_back("web_fallback");
        return answer();
    }
};

// Entries are set from the weakest source to the strongest, so each step shows the new one winning
// over those already set: meta_filename, then meta_source, then source. The label is the part
// after the last slash, which is empty for "dir/". A source that is present but not a text raises
// TypeError instead of falling back to the metadata.
TEST(SourceLabel, TopLevelThenMetadata) {
    pc::Hit hit;
    EXPECT_EQ(pc::source_label(hit), "알 수 없는 출처");
    hit.meta_filename = text("b.pdf");
    EXPECT_EQ(pc::source_label(hit), "b.pdf");
    hit.meta_source = text("/home/u/docs/a.hwp");
    EXPECT_EQ(pc::source_label(hit), "a.hwp");
    hit.source = text("dir/");
    EXPECT_EQ(pc::source_label(hit), "");
    hit.source = other("None", "NoneType");
    EXPECT_THROW(pc::source_label(hit), common::TypeError);
}

// Each Hangul syllable takes three bytes in UTF-8, so a byte count would cut the first text, 9
// bytes long, at limit 3. At that limit the four-character text becomes the three dots alone.
TEST(Shortened, CountsCodePoints) {
    EXPECT_EQ(pc::shortened("가나다", 3), "가나다");
    std::string four = "가나다라";
    EXPECT_EQ(pc::shortened(four, 3), "...");
    EXPECT_EQ(pc::shortened(four, 4), four);
}

// Blocks are joined by a line feed. The second hit has no content, so its header is followed by an
// empty line. The logged length counts characters: 20 for the first block, 1 for the joining line
// feed and 17 for the second make 38.
TEST(RagContext, BlocksAndFallback) {
    FakePrompt host;
    host.answer = [] {
        pc::Hit a, b;
        a.source = text("/x/plan.pdf");
        a.content = text("본문");
        b.meta_source = text("/u/보고서.txt");
        return pc::Hits(std::vector{a, b});
    };
    EXPECT_EQ(pc::rag_context(host, "q", 3), "[출처 1: plan.pdf]\n본문\n\n[출처 2: 보고서.txt]\n\n");
    EXPECT_EQ(host.lines.front(), std::pair(LogLevel::debug, std::string("✅ 외부 RAG 클라이언트 사용")));
    EXPECT_EQ(host.lines.back(), std::pair(LogLevel::debug, std::string("RAG 검색 결과 요약 (길이: 38자)")));
    host.external = false;
    // The negative count reaches the fallback as given, without being clamped.
    pc::rag_context(host, "q", -1);
    EXPECT_EQ(host.used, (std::vector<std::string>{"rag_external:3", "rag_fallback:-1"}));
}

// A snippet that is present wins even when it is empty, so the description is not used. A title
// that is not a text is printed in its shown form, here "None", where a source label would raise.
TEST(WebContext, SnippetBeforeDescription) {
    FakePrompt host;
    host.answer = [] {
        pc::Hit a;
        a.title = other("None", "NoneType");
        a.snippet = text("");
        a.description = text("쓰이지 않음");
        a.url = text("u");
        return pc::Hits(std::vector{a});
    };
    EXPECT_EQ(pc::web_context(host, "q", 3), "[웹 검색 결과 1]\n제목: None\n내용: \n출처: u\n");
}

// No result and an ordinary error both give an empty text and differ in the logged line: debug for
// the first, error for the second. Cancellation and interrupts pass through both contexts.
TEST(PromptContexts, FailureFrame) {
    FakePrompt host;
    EXPECT_EQ(pc::web_context(host, "없음", 3), "");
    EXPECT_EQ(host.lines.back(), std::pair(LogLevel::debug, std::string("웹 검색 결과 없음: 없음")));

    // A hit that is not a map fails with the message Python gives for calling get on a str, built
    // from the hit's kind.
    host.answer = [] {
        pc::Hit bad;
        bad.is_map = false;
        bad.kind = "str";
        return pc::Hits(std::vector{bad});
    };
    EXPECT_EQ(pc::rag_context(host, "q", 3), "");
    EXPECT_EQ(host.lines.back(),
              std::pair(LogLevel::error, std::string("RAG 검색 중 오류: 'str' object has no attribute 'get'")));

    host.answer = []() -> pc::Hits { throw common::CancelledError("cancelled"); };
    EXPECT_THROW(pc::web_context(host, "q", 3), common::CancelledError);
    host.answer = []() -> pc::Hits { throw common::Interrupt{}; };
    EXPECT_THROW(pc::rag_context(host, "q", 3), common::Interrupt);
}

}  // namespace
