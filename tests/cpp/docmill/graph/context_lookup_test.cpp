// The per-document and corpus lookups over artifact trees written per test:
// scoring, candidate layouts, the source-file filter, the rendered record and
// the failure rule (silent skip, or one warning and an empty list).
#include "plugins/rag/docmill/graph/context_lookup.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "graph_fixture.hpp"

namespace gr = docmill::graph;
using common::Value;
using graph_test::ArtifactTree;
using graph_test::LogCapture;

namespace {

// The edge carries no relation on purpose: that alone adds 2 to the score, and it shows up as
// empty brackets in the rendered relation.
const char *WORKED_EXAMPLE = R"({"filename": "report.pdf",
  "nodes": [{"id": "K1", "label": "Market Size"}],
  "edges": [{"source": "K1", "target": "K2"}],
  "hyperedges": [{"label": "Group"}]})";

// The user id has to be "u1", because ArtifactTree::root() places the artifacts under that user's
// folder. The default max_results of 0 means no cut, so a test that leaves it out sees every
// match.
std::vector<Value> contexts(ArtifactTree &t, const std::string &query, std::optional<std::string> source = {},
                            int64_t max_results = 0) {
    return gr::load_rerirova_contexts(query, source, std::string("u1"), max_results, t.sources());
}

std::vector<Value> corpus(ArtifactTree &t, const std::string &query) {
    return gr::load_rerirova_corpus_context(query, std::string("u1"), t.sources());
}

// Keeps the order of the records, so comparing the result with a list checks the ranking as well
// as the points.
std::vector<int64_t> scores(const std::vector<Value> &records) {
    std::vector<int64_t> out;
    for (const auto &r : records) out.push_back(r["score"].get<int64_t>());
    return out;
}

// Cuts the root and the slash after it, so each path has to begin with `root`; the results can
// then be compared without the random temporary folder name.
std::vector<std::string> paths_of(const std::vector<Value> &records, const std::string &root) {
    std::vector<std::string> out;
    for (const auto &r : records) out.push_back(r["path"].get<std::string>().substr(root.size() + 1));
    return out;
}

}  // namespace

TEST(DocumentContexts, WorkedExampleWithAndWithoutTheSourceFile) {
    ArtifactTree t;
    std::string path = t.write("jobs/j1/result.json", WORKED_EXAMPLE);
    auto plain = contexts(t, "market size 2024");
    ASSERT_EQ(plain.size(), 1u);
    // The terms "market" and "size" are both in the label, 3 + 3. The joined query
    // "marketsize2024" contains the label's normal form "marketsize", 3 more. The edge without
    // relation adds 2, which makes 11; "2024" matches nothing.
    EXPECT_EQ(plain[0]["score"], 11);
    EXPECT_EQ(plain[0]["combined_text"], "report.pdf Market Size k1 K1 K2 Group");
    auto same_file = contexts(t, "market size 2024", "/elsewhere/report.pdf");
    ASSERT_EQ(same_file.size(), 1u);
    // The same 11 plus 5 because the artifact names the requested file. The folder /elsewhere does
    // not matter, since only the last path part is compared.
    EXPECT_EQ(same_file[0]["score"], 16);

    const Value &r = same_file[0];
    // The keys are collected by iteration and compared as a list, so a change in the order of the
    // record's fields fails here too, not only a missing or extra field.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "source", "file_path", "score", "content", "graph",
                                              "combined_text", "path"}));
    EXPECT_EQ(r["job_id"], "j1");  // no job_id in the artifact: its job folder
    EXPECT_EQ(r["source"], "report.pdf");
    EXPECT_EQ(r["file_path"], "report.pdf");
    EXPECT_EQ(r["path"], path);
    // With no "graph" member in the artifact, the whole decoded artifact is handed on as the
    // graph.
    EXPECT_EQ(r["graph"], common::loads(WORKED_EXAMPLE));
    EXPECT_EQ(r["content"],
              "Rerirova 지식: report.pdf\n- 노드 수: 1\n- 엣지 수: 1\n- 핵심 노드: Market Size\n- 관계: K1 -> K2 []");
}

TEST(DocumentContexts, TermsCountOncePerNodeAndEdge) {
    // Worked sums: "ab abc" on the label "abc" gives 3 for each term and 3 because the joined
    // "ababc" contains "abc", so 9. "Seoul seoul" is one term worth 3, and its joined form
    // "seoulseoul" neither contains "seoultower" nor lies in it. For edges a term is worth 2 and
    // the normalised match 2, so the "qq" edge gives 4, while an edge without relation gives 2 on
    // any of these queries.
    struct Case {
        const char *query;
        const char *artifact;
        int64_t score;
    } cases[] = {
        // term +3 once, and the normalised query inside the label's normal form +3
        {"seoul", R"({"nodes": [{"id": "n1", "label": "seoul seoul seoul"}]})", 6},
        {"ab abc", R"({"nodes": [{"id": "n1", "label": "abc"}]})", 9},
        {"Seoul seoul", R"({"nodes": [{"id": "n1", "label": "Seoul Tower"}]})", 3},
        // two nodes with the same term earn their points each
        {"tower", R"({"nodes": [{"id": "n1", "label": "x tower"}, {"id": "n2", "label": "y tower"}]})", 12},
        // a node without label earns the normalised +3 (the empty form is in every text)
        {"zz", R"({"nodes": [{"id": "zz"}]})", 6},
        {"qq", R"({"nodes": [{"id": "n1", "label": "Lbl"}], "edges": [{"source": "a1", "target": "b1"}]})", 2},
        {"qq", R"({"edges": [{"source": "qq", "target": "qq", "relation": "qq"}]})", 4},
        // hyperedges add text, never points
        {"qq", R"({"nodes": [{"id": "n1", "label": "Lbl"}], "hyperedges": [{"label": "qq"}]})", 0},
    };
    for (const auto &c : cases) {
        ArtifactTree t;
        t.write("jobs/j/result.json", c.artifact);
        auto found = contexts(t, c.query);
        // An artifact that scores 0 for a query with terms is left out of the result, so an empty
        // list is read as 0 here.
        EXPECT_EQ(found.empty() ? 0 : found[0]["score"].get<int64_t>(), c.score) << c.query << " " << c.artifact;
    }
}

TEST(DocumentContexts, CandidateLayoutsTakeTheFirstThatHasFiles) {
    const char *art = R"({"nodes": [{"id": "n", "label": "alpha"}]})";
    {
        // The artifacts are identical and no cut applies, so a path that is absent from the result
        // was never a candidate; it was not outranked. One file directly in a job folder is enough
        // to stop the search through the other layouts.
        ArtifactTree t;
        t.write("jobs/a/result.json", art);
        t.write("jobs/b/artifacts/graph.json", art);
        t.write("jobs/c/artifacts/result.json", art);
        t.write("jobs/result.json", art);
        t.write("jobs/d/deeper/result.json", art);
        EXPECT_EQ(paths_of(contexts(t, "alpha"), t.root()), std::vector<std::string>{"jobs/a/result.json"});
    }
    {
        // Without a direct result.json the artifacts folders are used, and there result.json comes
        // before graph.json, even though the two files belong to different jobs.
        ArtifactTree t;
        t.write("jobs/b/artifacts/graph.json", art);
        t.write("jobs/c/artifacts/result.json", art);
        EXPECT_EQ(paths_of(contexts(t, "alpha"), t.root()), std::vector<std::string>{"jobs/c/artifacts/result.json"});
    }
    {
        // Folders whose name starts with a dot are listed as well. The job id is the folder below
        // jobs, not the "artifacts" folder that holds the file, and the headline falls back to
        // "unknown" when the artifact has neither a file name nor a job_id of its own.
        ArtifactTree t;
        t.write("jobs/.hidden/artifacts/graph.json", art);
        auto found = contexts(t, "alpha");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["job_id"], ".hidden");
        EXPECT_EQ(found[0]["content"].get<std::string>().rfind("Rerirova 지식: unknown\n", 0), 0u);
    }
}

TEST(DocumentContexts, BrokenArtifactsAreSkippedAndOddValuesAreRead) {
    // Jobs a to f each fail to be read or decoded in a different way: cut off, byte-order mark,
    // trailing text, invalid UTF-8, empty, and a folder in place of the file. Each is dropped
    // without a log line and must not disturb job g.
    ArtifactTree t;
    t.write("jobs/a/result.json", "{\"nodes\": [");
    t.write("jobs/b/result.json", "\xEF\xBB\xBF{\"nodes\": [{\"label\": \"alpha\"}]}");  // byte-order mark
    t.write("jobs/c/result.json", "{\"nodes\": [{\"label\": \"alpha\"}]} trailing");
    t.write("jobs/d/result.json", "{\"nodes\": [{\"label\": \"alpha \xFF\"}]}");
    t.write("jobs/e/result.json", "");
    t.write("jobs/f/result.json/x", "");  // a folder named result.json
    // NaN, Infinity and a repeated key (the last wins): read, not skipped.
    t.write("jobs/g/result.json",
            R"({"filename": "g.pdf", "nodes": [{"label": "first"}], "weight": Infinity,
                "nodes": [{"id": NaN, "label": "alpha"}, {"id": -Infinity}]})");
    LogCapture log;
    auto found = contexts(t, "alpha");
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["source"], "g.pdf");
    // The label "first" is absent because the second "nodes" list replaced the first one. The
    // non-finite ids appear in their text forms "nan" and "-inf".
    EXPECT_EQ(found[0]["combined_text"], "g.pdf alpha nan -inf");
    // The second node has no label, so its id stands in for it among the key nodes.
    EXPECT_NE(found[0]["content"].get<std::string>().find("- 핵심 노드: alpha, -inf"), std::string::npos);
}

TEST(DocumentContexts, MalformedGraphsEndTheCallWithOneWarning) {
    // These all decode as JSON but have the wrong shape. That is treated differently from text
    // that cannot be decoded: the whole call ends instead of one artifact being skipped.
    const char *cases[] = {
        R"({"nodes": ["plain string"]})",
        R"([{"nodes": []}])",
        R"({"nodes": {"a": 1}})",
        R"({"edges": 5})",
        R"({"graph": ["x"]})",
    };
    for (const char *artifact : cases) {
        ArtifactTree t;
        // A healthy artifact that would match on its own. The empty result below shows that its
        // record is lost with the call, whichever of the two jobs is listed first.
        t.write("jobs/a/result.json", R"({"nodes": [{"label": "alpha"}]})");
        t.write("jobs/b/result.json", artifact);
        LogCapture log;
        auto found = contexts(t, "alpha");
        auto lines = log.lines();
        EXPECT_TRUE(found.empty()) << artifact;
        ASSERT_EQ(lines.size(), 1u) << artifact;
        // Only the start of the line is compared, because the rest is the text of the error and
        // differs from case to case.
        EXPECT_EQ(lines[0].rfind("INFO: WARNING: Rerirova 컨텍스트 로드 실패: ", 0), 0u) << lines[0];
    }
    // A non-map graph is read only when a member is wanted from it: the filter
    // rejects this artifact by its payload's file name first.
    ArtifactTree t;
    t.write("jobs/a/result.json", R"({"filename": "other.pdf", "graph": ["x"]})");
    t.write("jobs/b/result.json", R"({"filename": "mine.pdf", "nodes": [{"label": "alpha"}]})");
    EXPECT_EQ(contexts(t, "alpha", "mine.pdf").size(), 1u);
}

TEST(DocumentContexts, NothingToDoOpensNoFileAndLogsNothing) {
    ArtifactTree t;
    t.write("jobs/a/result.json", R"({"nodes": [{"label": "alpha"}]})");
    LogCapture log;
    // The sources hand out the settings afresh at each call, so changing them here takes effect
    // without building a new tree.
    t.settings()["enable_rerirova"] = false;
    EXPECT_TRUE(contexts(t, "alpha").empty());
    EXPECT_TRUE(corpus(t, "alpha").empty());
    // Counts existence checks and listings as well as reads: with the switch off, neither lookup
    // may touch the file system at all.
    EXPECT_EQ(t.file_calls(), 0);
    // "Async" in mixed case turns the switch on again, so the next empty result comes from the
    // query and not from the switch.
    t.settings()["enable_rerirova"] = "Async";
    EXPECT_TRUE(contexts(t, "a b", std::nullopt).empty());  // no terms, no source file
    // Only reads are checked here, so this does not promise that no folder was listed or tested
    // for existence.
    EXPECT_EQ(t.reads, 0);
    // A documents root that does not exist is an ordinary "nothing found", not a failure, so it
    // must leave the log empty.
    t.settings()["rag_docs_path"] = t.docs() + "/missing";
    EXPECT_TRUE(contexts(t, "alpha").empty());
    EXPECT_TRUE(corpus(t, "alpha").empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(DocumentContexts, RefusedUserIdAndBrokenSettingsWarn) {
    ArtifactTree t;
    LogCapture log;
    // A parent step and an absolute path are refused as user ids. The refusal does not reach the
    // caller as an exception; it becomes an empty list and one warning.
    EXPECT_TRUE(gr::load_rerirova_contexts("alpha", std::nullopt, std::string(".."), 1, t.sources()).empty());
    EXPECT_TRUE(gr::load_rerirova_corpus_context("alpha", std::string("/abs"), t.sources()).empty());
    // The settings come from a function, so an error can be raised inside the lookup itself, after
    // the call has begun.
    gr::LookupSources failing{[]() -> Value { throw common::ValueError("bad settings"); }, &gr::real_artifact_files()};
    EXPECT_TRUE(gr::load_rerirova_contexts("alpha", std::nullopt, std::nullopt, 1, failing).empty());
    auto lines = log.lines();
    // One line for each of the three calls, in call order. The second has the corpus wording,
    // which tells the two lookups apart in the log.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("INFO: WARNING: Rerirova 컨텍스트 로드 실패: ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("INFO: WARNING: Rerirova 코퍼스 컨텍스트 로드 실패: ", 0), 0u);
    EXPECT_EQ(lines[2], "INFO: WARNING: Rerirova 컨텍스트 로드 실패: bad settings");
}

TEST(DocumentContexts, SourceFileFilterAndSameFileBonus) {
    ArtifactTree t;
    t.write("jobs/a/result.json", R"({"file_path": "/docs/report.pdf", "nodes": [{"id": "n", "label": "alpha"}]})");
    t.write("jobs/b/result.json", R"({"filename": "Report.pdf", "nodes": [{"id": "n", "label": "alpha"}]})");
    t.write("jobs/c/result.json", R"({"nodes": [{"id": "n", "label": "alpha"}]})");
    // After decoding, this is a path with backslashes. Only "/" separates path parts, so the whole
    // string is the file name and differs from "report.pdf". Job b differs by its capital letter
    // alone, so the comparison is case-sensitive.
    t.write("jobs/d/result.json", R"({"graph": {"source_file": "C:\\docs\\report.pdf"}, "nodes": []})");
    t.write("jobs/e/result.json", R"({"graph": {"filename": "report.pdf", "nodes": [{"id": "n", "label": "beta"}]}})");
    t.write("jobs/f/result.json", R"({"nodes": [{"id": "n", "label": "beta"}]})");
    auto found = contexts(t, "alpha", "report.pdf");
    // Jobs come in the order the file system lists them, so the paths are sorted before comparing.
    // The scores below stay unsorted, because their descending order is part of what is checked.
    std::vector<std::string> kept = paths_of(found, t.root());
    std::sort(kept.begin(), kept.end());
    // b and d name another file; e matches nothing but is the same file (5);
    // f matches nothing and names no file (0, cut because the query has terms).
    EXPECT_EQ(kept, (std::vector<std::string>{"jobs/a/result.json", "jobs/c/result.json", "jobs/e/result.json"}));
    EXPECT_EQ(scores(found), (std::vector<int64_t>{11, 6, 5}));  // a: 3+3+5, c: 3+3, e: 5
    EXPECT_EQ(found[0]["file_path"], "/docs/report.pdf");
    EXPECT_EQ(found[0]["source"], "report.pdf");

    // No query terms (and an empty normalised query) but a source file:
    // everything the filter keeps, score 0 included.
    auto all = contexts(t, "?", "report.pdf");
    // Jobs a, c, e and f. The files a and e score 5 for being the requested one, c and f score 0.
    // A node whose label is present earns nothing from an empty normalised query, otherwise a
    // would have 8.
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front()["score"], 5);
    EXPECT_EQ(all.back()["score"], 0);
}

TEST(DocumentContexts, OrderIsStableByScoreAndCutToMaxResults) {
    ArtifactTree t;
    const char *low = R"({"nodes": [{"id": "n", "label": "alpha"}]})";
    const char *high = R"({"nodes": [{"id": "n", "label": "alpha"}, {"id": "m", "label": "alpha"}]})";
    for (const char *job : {"j1", "j2", "j3", "j4"}) t.write(std::string("jobs/") + job + "/result.json", low);
    t.write("jobs/j5/result.json", high);
    // Equal scores keep the order of the folder listing, which the platform does not fix, so the
    // expected order is taken from the same listing function instead of being written down.
    std::vector<std::string> listing = gr::real_artifact_files().subfolders(t.root() + "/jobs");
    // Job j5 has two matching nodes and scores 12 against 6 for the others, so it leads wherever
    // the listing puts it.
    std::vector<std::string> expected{"jobs/j5/result.json"};
    for (const auto &job : listing)
        if (job != "j5") expected.push_back("jobs/" + job + "/result.json");
    EXPECT_EQ(paths_of(contexts(t, "alpha", std::nullopt, 0), t.root()), expected);
    // Zero and negative limits both mean no cut.
    EXPECT_EQ(paths_of(contexts(t, "alpha", std::nullopt, -1), t.root()), expected);
    EXPECT_EQ(contexts(t, "alpha", std::nullopt, 2).size(), 2u);
    EXPECT_EQ(contexts(t, "alpha", std::nullopt, 9).size(), 5u);
    // The cut comes after the sort: a limit of 1 returns the best record, not the first one
    // listed.
    EXPECT_EQ(paths_of(contexts(t, "alpha", std::nullopt, 1), t.root()), std::vector<std::string>{expected[0]});
}

TEST(GraphContextText, KeyNodesRelationsAndReport) {
    ArtifactTree t;
    // The nodes cover the fallbacks for a name: a null or empty label gives way to the id, a label
    // wins over the id, and a node with neither is left out without a gap. L6 and L7 lie past the
    // limit on key nodes.
    t.write("jobs/j/result.json", R"({"job_id": "job-7", "nodes": [
        {"id": "i1", "label": null}, {"id": "i2", "label": ""}, {"label": "L3", "id": "i3"}, {}, {"id": null},
        {"label": "L6"}, {"label": "L7"}],
      "edges": [{"source": "a", "target": null, "relation": "r"}, {"source": "b"}, {}, {"source": "d"}]})");
    std::string report;
    // Alternates two line endings, \r\n and the Unicode line separator, to check that both split
    // lines and come out as a plain newline.
    for (int i = 1; i <= 30; ++i) report += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\u2028");
    t.write("jobs/j/GRAPH_REPORT.md", "\n  " + report);
    // The artifact names no file, so the filter for "x.pdf" lets it through. "alpha" matches
    // nothing, but the nodes without label earn points, which keeps the record from being cut.
    auto found = contexts(t, "alpha b", std::string("x.pdf"));
    ASSERT_EQ(found.size(), 1u);
    std::string expected_report = "line 1";
    for (int i = 2; i <= 24; ++i) expected_report += "\nline " + std::to_string(i);
    // A null target is written as None while a missing one is empty. The empty edge takes one of
    // the three relation places, so the edge from "d" is not shown.
    EXPECT_EQ(found[0]["content"],
              "Rerirova 지식: job-7\n- 노드 수: 7\n- 엣지 수: 4\n- 핵심 노드: i1, i2, L3\n"
              "- 관계: a -> None [r]; b ->  [];  ->  []\n\n" +
                  expected_report);
    EXPECT_EQ(found[0]["job_id"], "job-7");
    EXPECT_EQ(found[0]["source"], "");
    EXPECT_EQ(found[0]["file_path"], "");
}

TEST(GraphContextText, ReportsWithoutExcerpt) {
    const std::string blank(25, '\n');
    struct Case {
        std::string report;
        const char *why;
    } cases[] = {{blank + "late text", "first 25 lines blank"},
                 {std::string(39, '\n') + "bad \xC3\x28", "invalid UTF-8 after line 25"},
                 {"   \t\n", "white space only"}};
    for (const auto &c : cases) {
        ArtifactTree t;
        t.write("jobs/j/result.json", R"({"filename": "a.pdf"})");
        t.write("jobs/j/GRAPH_REPORT.md", c.report);
        // The single letter "a" is no query term; the record is kept because of the source file.
        auto found = contexts(t, "a", std::string("a.pdf"));
        ASSERT_EQ(found.size(), 1u) << c.why;
        // Without an excerpt the content ends after the counts, with no trailing blank line. The
        // lines for key nodes and relations are also left out when there is nothing to list.
        EXPECT_EQ(found[0]["content"], "Rerirova 지식: a.pdf\n- 노드 수: 0\n- 엣지 수: 0") << c.why;
    }
}

TEST(CorpusContext, ScorePlusTenAndTheCorpusRecord) {
    ArtifactTree t;
    std::string path = t.write("corpus/latest/result.json", R"({"graph": {"filename": "ignored", "file_type": "x",
        "source_documents": ["a.pdf", "b.pdf"], "nodes": [{"id": "n1", "label": "Market"}],
        "edges": [{"source": "n1", "target": "n2", "relation": "has"}], "hyperedges": [{"label": "H"}]}})");
    t.write("corpus/latest/GRAPH_REPORT.md", "# 보고서\n본문");
    auto found = corpus(t, "market");
    ASSERT_EQ(found.size(), 1u);
    // The corpus artifact keeps its data under "graph". The file name and type in it do not reach
    // the record: source, job id and the start of the combined text are fixed.
    const Value &r = found[0];
    // node: term +3, normal forms meet +3; edge: nothing
    EXPECT_EQ(r["score"], 16);
    EXPECT_EQ(r["job_id"], "corpus_latest");
    EXPECT_EQ(r["source"], "Corpus Rerirova");
    EXPECT_EQ(r["file_path"], path);
    EXPECT_EQ(r["path"], path);
    // The order is fixed text, then label and id of the node, then relation, source and target of
    // the edge, then the hyperedge label.
    EXPECT_EQ(r["combined_text"], "Corpus Graph corpus Market n1 has n1 n2 H");
    EXPECT_EQ(r["content"],
              "Rerirova 코퍼스 지식: 전체 문서 집합\n- 문서 수: 2\n- 노드 수: 1\n- 엣지 수: 1\n"
              "- 핵심 노드: Market\n- 관계: n1 -> n2 [has]\n\n# 보고서\n본문");

    // A query without terms still returns the corpus, with just its base of 10.
    EXPECT_EQ(scores(corpus(t, "")), std::vector<int64_t>{10});
    EXPECT_EQ(scores(corpus(t, "?!")), std::vector<int64_t>{10});
    // single letters: no terms, but the letters joined meet the normal forms
    EXPECT_EQ(scores(corpus(t, "n 1")), std::vector<int64_t>{10 + 3 + 2});
    LogCapture log;
    // The base of 10 is not a match in itself: a query with terms that meet nothing gives an empty
    // list, without a warning.
    EXPECT_TRUE(corpus(t, "nothing").empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(CorpusContext, FailuresWarnOnce) {
    // Text that cannot be decoded counts as a failure here, whereas a broken artifact of a single
    // job is skipped silently. The last case has a matching node but a document list that cannot
    // be counted.
    const char *cases[] = {"{broken", R"([1])", R"({"graph": [1]})", R"({"nodes": ["plain"]})",
                           R"({"source_documents": 5, "nodes": [{"label": "alpha"}]})"};
    for (const char *artifact : cases) {
        ArtifactTree t;
        t.write("corpus/latest/result.json", artifact);
        LogCapture log;
        EXPECT_TRUE(corpus(t, "alpha").empty()) << artifact;
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << artifact;
        EXPECT_EQ(lines[0].rfind("INFO: WARNING: Rerirova 코퍼스 컨텍스트 로드 실패: ", 0), 0u) << lines[0];
    }
    ArtifactTree t;
    // Makes result.json a folder. For the corpus this is a failure with one warning, not the
    // silent skip that a job folder gets.
    t.write("corpus/latest/result.json/inner", "");
    LogCapture log;
    EXPECT_TRUE(corpus(t, "alpha").empty());
    EXPECT_EQ(log.lines().size(), 1u);
}
