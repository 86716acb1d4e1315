// The quick file-name look must agree with the full reading whenever it
// answers, and must answer for the usual artifact shapes.
#include "plugins/rag/docmill/graph/artifact_scan.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/errors.hpp"
#include "plugins/rag/docmill/graph/artifact_files.hpp"

namespace gr = docmill::graph;
using common::Value;

namespace {

// The full reading's answer; nullopt where it fails (unreadable or no map).
std::optional<Value> full(const std::string &text) {
    // Only common::Error counts as a failed reading; an exception of another type escapes and
    // fails the test.
    try {
        Value payload = gr::parse_artifact(text);
        gr::ArtifactView view(payload);
        return view.graph_filename();
    } catch (const common::Error &) {
        return std::nullopt;
    }
}

}  // namespace

// Each expected name is checked against the quick scan and the full reading. Empty values such as
// "", null, 0 and false are passed over in favour of the next candidate. A repeated key takes its
// last value, and that holds for graph as a whole: the second graph object replaces the first, so
// old.pdf is gone and p.pdf is the answer.
TEST(ArtifactScan, AnswersTheUsualShapesAsTheFullReading) {
    struct Case {
        const char *text;
        // A null here means the scan is sure that there is no name. That differs from an empty
        // optional, which means that it gives no answer.
        Value want;
    } cases[] = {
        {R"({"job_id": "j", "filename": "a.pdf", "graph": {"nodes": [{"id": 1}]}})", "a.pdf"},
        {R"({"graph": {"filename": "g.pdf", "nodes": []}, "file_path": "/p/a.pdf"})", "g.pdf"},
        {R"({"graph": {"source_file": "s.pdf"}, "file_path": "/p/a.pdf"})", "s.pdf"},
        {R"({"graph": {"nodes": [1]}, "file_path": "/p/a.pdf"})", "/p/a.pdf"},
        {R"({"graph": {"file_path": "/g/b.pdf"}})", "/g/b.pdf"},
        {R"({"filename": "", "graph": {}, "source_file": "top.pdf"})", "top.pdf"},
        {R"({"graph": null, "filename": null, "file_path": 0, "source_file": "x.pdf"})", "x.pdf"},
        {R"({"nodes": [{"label": "{\"filename\": \"no\"}"}], "filename": "first.pdf", "filename": "last.pdf"})",
         "last.pdf"},
        {R"({"graph": {"filename": "old.pdf"}, "graph": {"nodes": []}, "file_path": "p.pdf"})", "p.pdf"},
        {R"({"filename": false, "file_path": -0.0, "w": NaN, "v": -Infinity})", nullptr},
        {R"( {} )", nullptr},
    };
    for (const auto &c : cases) {
        auto scanned = gr::scan_graph_filename(c.text);
        ASSERT_TRUE(scanned.has_value()) << c.text;
        EXPECT_EQ(*scanned, c.want) << c.text;
        EXPECT_EQ(full(c.text), c.want) << c.text;
    }
}

// An empty optional is required wherever the scan would have to interpret more than plain text:
// escapes in a name or key, non-empty values of the wrong type, a root that is no object, a
// leading byte order mark, trailing text or a missing brace.
TEST(ArtifactScan, GivesUpWhereItCannotBeSure) {
    const char *cases[] = {
        R"({"filename": "a\u002epdf"})",
        R"({"file\u006eame": "a.pdf"})",
        R"({"filename": 5})",
        R"({"filename": true})",
        R"({"filename": ["a"]})",
        R"({"graph": ["x"], "filename": ""})",
        R"({"graph": "g"})",
        R"([{"filename": "a.pdf"}])",
        "\xEF\xBB\xBF{\"filename\": \"a\"}",
        R"({"filename": "a.pdf"} extra)",
        R"({"filename": "a.pdf")",
    };
    for (const char *text : cases) EXPECT_FALSE(gr::scan_graph_filename(text).has_value()) << text;
}

TEST(ArtifactScan, RandomArtifactsAgreeWithTheFullReading) {
    std::mt19937 rng(20261217);
    // Gives 0 to n-1, so n must be positive. The remainder of the raw generator output is used
    // because the library's distributions may differ between implementations, while mt19937 with a
    // fixed seed repeats the same texts everywhere.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // The fifteen values mix usable names, empty values and wrong types. The count is repeated in
    // pick(15), so both must change together.
    const Value leaves[] = {
        "",  "a.pdf",        "dir/b.pdf",     "c\"q.pdf",          nullptr,          false, true, 0, 0.0, 3,
        2.5, Value::array(), Value::object(), Value::array({"x"}), Value{{"k", "v"}}};
    auto leaf = [&] { return leaves[pick(15)]; };
    // Keys are drawn with repetition, so a text can contain the same key twice and exercise the
    // rule that the last one wins.
    const char *keys[] = {"filename", "file_path", "source_file", "graph", "nodes", "job_id"};
    int answered = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = "{";
        int members = pick(6);
        for (int m = 0; m < members; ++m) {
            if (m) text += ", ";
            const char *key = keys[pick(6)];
            text += std::string("\"") + key + "\": ";
            // About half of the graph members become objects with up to three members of their
            // own; the others get a leaf, often one of the wrong type.
            if (std::string(key) == "graph" && pick(2)) {
                text += "{";
                int inner = pick(4);
                for (int i = 0; i < inner; ++i) {
                    if (i) text += ", ";
                    text += std::string("\"") + keys[pick(6)] + "\": " + common::dumps(leaf());
                }
                text += "}";
            } else {
                text += common::dumps(leaf());
            }
        }
        text += "}";
        auto scanned = gr::scan_graph_filename(text);
        // Giving up is allowed for any text, so such rounds are skipped and only real answers are
        // compared.
        if (!scanned) continue;
        ++answered;
        auto truth = full(text);
        ASSERT_TRUE(truth.has_value()) << text;
        EXPECT_EQ(*scanned, *truth) << text;
    }
    // Without this floor a scan that always gave up would pass; it has to answer more than 1000 of
    // the 3000 texts.
    EXPECT_GT(answered, 1000);
}
