// The knowledge-graph store's pure logic (the community walk, the community
// text, the deletion patterns, the owner and NUL rules) and its connection
// discipline over a scripted connection: every way out gives the connection
// back once, with anything uncommitted rolled back.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "common/errors.hpp"
#include "plugins/rag/docmill/graph/graph_communities.hpp"
#include "plugins/rag/docmill/graph/graph_deletion.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"
#include "plugins/rag/docmill/graph/graph_writes.hpp"
#include "tests/cpp/docmill/log_capture.hpp"

namespace gr = docmill::graph;
namespace pg = common::pg;
using Groups = std::vector<std::vector<int64_t>>;

// ---- the walk -------------------------------------------------------------------

struct WalkCase {
    // Printed with a failed comparison, so the row that broke can be told from the others.
    const char *what;
    std::vector<gr::WeightedLink> links;
    // Compared element by element, so both the order of the groups and the order of members inside
    // a group are part of the expectation.
    Groups expected;
};

// The table fixes the order as well as the grouping. Links 1-2, 2-3 and 1-4 give 1, 2, 4, 3: the
// seed 1 is followed by its direct neighbours 2 and 4, and only then by 3, which is two steps
// away. With 1-2 at 0.2 the same pair still ends up together through 3, and 2 is then listed after
// 3.
TEST(CommunityWalk, GroupsEntitiesJoinedByLinksHeavierThanTheThreshold) {
    // An empty optional of the weight's type, for the row whose link carries no weight.
    const std::optional<double> none;
    const WalkCase cases[] = {
        {"a weight of exactly 0.3 does not join", {{1, 2, 0.3}}, {}},
        {"0.31 joins", {{1, 2, 0.31}}, {{1, 2}}},
        {"direction is ignored", {{1, 2, 0.5}, {3, 2, 0.5}}, {{1, 2, 3}}},
        {"parallel light and heavy links join", {{1, 2, 0.2}, {1, 2, 0.9}}, {{1, 2}}},
        {"a self-loop alone makes no group", {{7, 7, 0.9}}, {}},
        {"a light link is bypassed by a heavy path", {{1, 2, 0.2}, {1, 3, 0.8}, {3, 2, 0.8}}, {{1, 3, 2}}},
        {"only kept groups are listed", {{5, 6, 0.1}, {1, 2, 0.9}, {2, 3, 0.9}}, {{1, 2, 3}}},
        {"a link without a weight never joins", {{1, 2, none}, {2, 3, 0.5}}, {{2, 3}}},
        {"two groups in order of first appearance", {{4, 5, 1.0}, {1, 2, 1.0}, {5, 6, 1.0}}, {{4, 5, 6}, {1, 2}}},
        {"breadth first from the seed", {{1, 2, 1}, {2, 3, 1}, {1, 4, 1}}, {{1, 2, 4, 3}}},
        {"no links", {}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(gr::find_communities(c.links), c.expected) << c.what;
}

// The links form one path of 200001 entities. A walk that made a nested call for each entity could
// exhaust the stack here, so the walk has to keep its pending entities in a container.
TEST(CommunityWalk, LongChainIsWalkedWithoutRecursion) {
    std::vector<gr::WeightedLink> links;
    // Link i joins i to i + 1, so the last one joins 199999 to 200000.
    for (int64_t i = 0; i < 200000; ++i) links.push_back({i, i + 1, 0.9});
    Groups groups = gr::find_communities(links);
    // Stops the test when the count is wrong, since the lines below index the first group.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].size(), 200001u);
    // Entity 200000 lies farthest from the seed 0, so a breadth-first walk reaches it last.
    EXPECT_EQ(groups[0].back(), 200000);
}

// ---- community text ----------------------------------------------------------------

std::vector<std::string> numbered(const char *prefix, int n) {
    std::vector<std::string> out;
    // Counts from 1: prefix L with n = 2 gives L1 and L2, and n = 0 gives an empty list.
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// What lies beyond the limits is counted instead of listed: 6 labels show five and a remainder of
// 1, and 4 documents show three and a remainder of 1. Without documents their line goes, newline
// included, while the label heading stays even with no labels.
TEST(CommunityText, DescriptionListsFiveLabelsAndThreeDocuments) {
    struct Case {
        int labels, documents;
        std::string expected;
    } cases[] = {
        {0, 0, "연관된 엔티티들: "},
        {5, 3, "연관된 엔티티들: L1, L2, L3, L4, L5\n관련 문서: D1, D2, D3"},
        {6, 4, "연관된 엔티티들: L1, L2, L3, L4, L5 외 1개\n관련 문서: D1, D2, D3 외 1개"},
        {7, 0, "연관된 엔티티들: L1, L2, L3, L4, L5 외 2개"},
        {2, 1, "연관된 엔티티들: L1, L2\n관련 문서: D1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gr::community_description(numbered("L", c.labels), numbered("D", c.documents)), c.expected);
}

// A forward slash marks an entry as a path to drop, unless the entry is a chunk id. A backslash
// does not count as a separator, so the last case is kept whole.
TEST(CommunityText, SourceEntriesKeepFileNamesAndChunkIdsNotPaths) {
    EXPECT_TRUE(gr::keeps_source_entry("report.pdf"));
    EXPECT_TRUE(gr::keeps_source_entry("report.pdf_chunk_3"));
    EXPECT_FALSE(gr::keeps_source_entry("/data/report.pdf"));
    EXPECT_TRUE(gr::keeps_source_entry("/data/report.pdf_chunk_0"));
    EXPECT_TRUE(gr::keeps_source_entry("C:\\docs\\report.pdf"));
}

TEST(CommunityText, CommunityNamesLabelsAndDistinctDocumentsInMemberOrder) {
    std::unordered_map<int64_t, gr::MemberEntity> entities = {
        {1, {"삼성", "ORG", {"a.pdf_chunk_0", "/x/a.pdf", "a.pdf"}}},
        {2, {"서울", "LOC", {"a.pdf", "b.pdf_chunk_1"}}},
    };
    // Members are taken in the order 2, 9, 1. Entity 2 gives a.pdf and b.pdf_chunk_1; 9 has no
    // entry in the map and adds nothing; 1 then adds a.pdf_chunk_0, its /x/a.pdf being dropped as
    // a path and its a.pdf as a repeat.
    gr::CommunityDraft c = gr::compose_community(2, {2, 9, 1}, entities);
    EXPECT_EQ(c.name, "Community_2");
    EXPECT_EQ(c.members, (std::vector<int64_t>{2, 9, 1}));  // 9 is gone but stays a member
    EXPECT_EQ(c.documents, (std::vector<std::string>{"a.pdf", "b.pdf_chunk_1", "a.pdf_chunk_0"}));
    EXPECT_EQ(c.description, "연관된 엔티티들: 서울(LOC), 삼성(ORG)\n관련 문서: a.pdf, b.pdf_chunk_1, a.pdf_chunk_0");
}

// ---- deletion patterns ----------------------------------------------------------------

TEST(DeletionPatterns, FourPatternsEscapedWhereTheyAreLikePatterns) {
    using P = std::vector<std::pair<std::string, bool>>;
    // Flattens each pattern to its text and its LIKE flag, so that one comparison covers content,
    // flags and order.
    auto patterns = [](const std::string &source) {
        P out;
        for (const auto &p : gr::source_patterns(source)) out.emplace_back(p.text, p.like);
        return out;
    };
    // The order is the file name, its chunk ids, the source as given, and the source with
    // backslashes turned into slashes. For a bare file name three of them coincide, and the
    // repeats are kept.
    EXPECT_EQ(patterns("report.pdf"),
              (P{{"report.pdf", false}, {"report.pdf_chunk_%", true}, {"report.pdf", false}, {"report.pdf", false}}));
    // An underscore in LIKE matches any one character, so the one in the file name is escaped in
    // the chunk pattern. The exact patterns keep it raw, because an escape there would be compared
    // literally.
    EXPECT_EQ(
        patterns("/docs/u1/a_b.pdf"),
        (P{{"a_b.pdf", false}, {"a\\_b.pdf_chunk_%", true}, {"/docs/u1/a_b.pdf", false}, {"/docs/u1/a_b.pdf", false}}));
    // A percent sign in the source turns all four into LIKE patterns, with the sign escaped so
    // that it matches only itself.
    EXPECT_EQ(patterns("%.pdf"),
              (P{{"\\%.pdf", true}, {"\\%.pdf_chunk_%", true}, {"\\%.pdf", true}, {"\\%.pdf", true}}));
    // A backslash is an ordinary character in a Linux file name.
    EXPECT_EQ(patterns("C:\\docs\\r.pdf"), (P{{"C:\\docs\\r.pdf", false},
                                              {"C:\\\\docs\\\\r.pdf_chunk_%", true},
                                              {"C:\\docs\\r.pdf", false},
                                              {"C:/docs/r.pdf", false}}));
    EXPECT_EQ(patterns("/docs/"), (P{{"", false}, {"_chunk_%", true}, {"/docs/", false}, {"/docs/", false}}));
}

// ---- owner, NUL and the default parameters --------------------------------------------------

TEST(GraphStoreRules, OwnerIsTheArgumentUnlessAbsentOrEmpty) {
    std::optional<std::string> none;
    EXPECT_EQ(gr::effective_user(std::string("a"), std::string("s")), "a");
    EXPECT_EQ(gr::effective_user(std::string(""), std::string("s")), "s");
    EXPECT_EQ(gr::effective_user(none, std::string("s")), "s");
    EXPECT_EQ(gr::effective_user(none, none), none);
    EXPECT_EQ(gr::effective_user(std::string(""), std::string("")), "");
}

TEST(GraphStoreRules, NulInBoundTextIsRefusedNamingTheArgument) {
    try {
        // The explicit length keeps the bytes after the NUL; built from the literal alone, the
        // string would end at "a" and hold nothing to refuse.
        gr::check_no_nul(std::vector<std::string>{"ok", std::string("a\0b", 3)}, "source_docs");
        FAIL() << "no error";
    } catch (const common::ValueError &e) {
        EXPECT_NE(std::string(e.what()).find("'source_docs'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(gr::check_no_nul(pg::Param(pg::Text(std::string("1\0", 2))), "weight"), common::ValueError);
    // A number carries no text, so there is nothing to search for a NUL.
    EXPECT_NO_THROW(gr::check_no_nul(pg::Param(2.5), "weight"));
}

TEST(GraphStoreRules, DefaultConnectionMapHasNoBuiltInPassword) {
    common::Value d = gr::default_db_config(common::Value::object());
    // The dump also pins key order and value types: the default port is a number, whereas the
    // setting "6000" below is passed on as a string.
    EXPECT_EQ(d.dump(), R"({"host":"localhost","port":5433,"database":"morvo","user":"okt"})");
    common::Value s = {{"db_host", "h"}, {"db_password", "pw"}, {"db_port", "6000"}};
    EXPECT_EQ(gr::default_db_config(s).dump(),
              R"({"host":"h","port":"6000","database":"morvo","user":"okt","password":"pw"})");
}

// ---- connection discipline over a scripted connection ---------------------------------------------

namespace {

// A connection without a server: each statement answers the next scripted
// result or throws; commit and rollback are counted.
class ScriptedConnection : public pg::Connection {
  public:
    // Functions instead of ready results, so that an entry can throw at the moment its statement
    // runs.
    std::deque<std::function<pg::Result()>> answers;
    std::vector<std::string> sent;
    int commits = 0, rollbacks = 0;

    int closed() const override { return 0; }
    pg::Result execute(std::string_view sql, const std::vector<pg::Param> &) override {
        // Recorded before the answer is looked up, so a statement that fails is listed too.
        sent.emplace_back(sql);
        // A statement beyond the script fails like one the database refused, and so takes the
        // caller's error path.
        if (answers.empty()) throw common::DatabaseError("unexpected statement");
        auto next = answers.front();
        // Removed before it is called, so an answer that throws is used up as well.
        answers.pop_front();
        return next();
    }
    // Runs the statements one by one through execute: they draw on the same answers, and the first
    // that throws ends the batch.
    std::vector<pg::Result> execute_pipeline(const std::vector<pg::Statement> &statements, bool) override {
        std::vector<pg::Result> out;
        for (const auto &s : statements) out.push_back(execute(s.sql, s.params));
        return out;
    }
    void commit() override { ++commits; }
    void rollback() override { ++rollbacks; }
};

class ScriptedPort : public gr::GraphConnections {
  public:
    // Shared with the test, which fills in the answers beforehand and reads the counters
    // afterwards.
    std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
    bool available = true;
    bool give_back_fails = false;
    int given_back = 0;

    // A null pointer stands for a failed connection. Borrowing is not counted, only giving back.
    gr::ConnPtr take() override { return available ? conn : nullptr; }
    void give_back(const gr::ConnPtr &c) override {
        EXPECT_EQ(c, conn);
        // Counted before the scripted failure, so a refused attempt shows up too.
        ++given_back;
        if (give_back_fails) throw common::RuntimeError("give back refused");
    }
};

// One row with a single INT4 column, its value given as text the way the tests expect it to be
// read back: "41" becomes 41.
pg::Result id_row(const char *id) {
    pg::Result r;
    r.columns = {"id"};
    r.types = {pg::oid::INT4};
    r.rows = {{std::string(id)}};
    r.rowcount = 1;
    return r;
}

gr::EntityWrite entity() {
    gr::EntityWrite w;
    w.name = "삼성";
    w.entity_type = "ORG";
    return w;
}

}  // namespace

TEST(GraphDiscipline, WriteCommitsOnceAndGivesBackOnce) {
    ScriptedPort port;
    port.conn->answers.push_back([] { return id_row("41"); });
    EXPECT_EQ(gr::add_entity(port, entity(), std::string("u1")), 41);
    EXPECT_EQ(port.conn->commits, 1);
    EXPECT_EQ(port.given_back, 1);
}

TEST(GraphDiscipline, RefusedStatementRollsBackAndGivesBack) {
    ScriptedPort port;
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not fit the queue's function type.
    port.conn->answers.push_back([]() -> pg::Result { throw common::DatabaseError("invalid input syntax"); });
    docmill_test::LogCapture log;
    EXPECT_EQ(gr::add_entity(port, entity(), std::string("u1")), std::nullopt);
    auto lines = log.lines();
    EXPECT_TRUE(docmill_test::has_line(lines, "INFO: [GraphRAG] 엔티티 추가 실패: invalid input syntax"));
    EXPECT_EQ(port.conn->commits, 0);
    // At least one, since the test leaves open how many times the way out rolls back.
    EXPECT_GE(port.conn->rollbacks, 1);
    EXPECT_EQ(port.given_back, 1);
}

// By the time give_back throws, the row is committed. Returning no id would report a failure that
// did not happen, so the error is only logged and 7 is returned.
TEST(GraphDiscipline, CommittedIdStaysAResultWhenGivingBackFails) {
    ScriptedPort port;
    port.give_back_fails = true;
    port.conn->answers.push_back([] { return id_row("7"); });
    docmill_test::LogCapture log;
    EXPECT_EQ(gr::add_entity(port, entity(), std::string("u1")), 7);
    EXPECT_TRUE(docmill_test::has_line(log.lines(), "[GraphRAG] 엔티티 추가 실패: give back refused"));
    EXPECT_EQ(port.given_back, 1);  // not tried twice
}

// The connection is borrowed before the owner is checked here, so even this early way out has to
// give it back.
TEST(GraphDiscipline, MissingOwnerSendsNothingAndGivesBack) {
    ScriptedPort port;
    docmill_test::LogCapture log;
    EXPECT_EQ(gr::add_entity(port, entity(), std::nullopt), std::nullopt);
    EXPECT_TRUE(docmill_test::has_line(log.lines(), "ERROR: [GraphRAG] user_id가 설정되지 않았습니다: None"));
    EXPECT_TRUE(port.conn->sent.empty());
    EXPECT_EQ(port.given_back, 1);
}

// Nothing was borrowed, so nothing may be given back. Each operation reports the failure in its
// own return type: no id, false, empty rows, or a result with success unset and a message.
TEST(GraphDiscipline, NoConnectionGivesEachOperationsFailureValue) {
    ScriptedPort port;
    port.available = false;
    EXPECT_EQ(gr::add_entity(port, entity(), std::string("u")), std::nullopt);
    EXPECT_FALSE(gr::initialize_schema(port));
    EXPECT_TRUE(gr::detect_communities(port, std::string("u"), std::nullopt).rows.rows.empty());
    gr::GraphDeletionCounts d = gr::delete_document_graph_data(port, "a.pdf", std::string("u"));
    EXPECT_FALSE(d.success);
    EXPECT_EQ(d.message, "데이터베이스 연결 실패");
    EXPECT_EQ(port.given_back, 0);
}

// Unlike adding an entity, deletion checks the owner first. The port does have a connection to
// offer, so a borrow would show as a count of 1.
TEST(GraphDiscipline, DeletionWithoutOwnerBorrowsNothing) {
    ScriptedPort port;
    gr::GraphDeletionCounts d = gr::delete_document_graph_data(port, "a.pdf", std::nullopt);
    EXPECT_FALSE(d.success);
    EXPECT_EQ(d.message, gr::NO_OWNER_MESSAGE);
    EXPECT_EQ(port.given_back, 0);
}

// A NUL is reported by an exception, whereas the database failures above come back as a return
// value. The zero count shows that the check runs ahead of the borrowing in both operations.
TEST(GraphDiscipline, NulIsRefusedBeforeAnythingIsBorrowed) {
    ScriptedPort port;
    gr::EntityWrite w = entity();
    w.description = std::string("x\0y", 3);
    EXPECT_THROW(gr::add_entity(port, w, std::string("u")), common::ValueError);
    EXPECT_THROW(gr::delete_document_graph_data(port, std::string("a\0", 2), std::string("u")), common::ValueError);
    EXPECT_EQ(port.given_back, 0);
}
