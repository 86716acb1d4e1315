// Community detection for one owner at 10,000, 30,000 and 100,000
// relationships, against the relationship read alone (the statement the
// detection starts with) timed the same way in the same run. The graph is
// made of clusters of ten entities with random weights, so a detection finds
// and stores thousands of communities. Aim: within 5x of the read, and time
// per relationship flat as the graph grows.
// Run through bench/graph/run, which makes the scratch database.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "bench/scratch_db.hpp"
#include "bench/timing.hpp"
#include "common/pg/connection.hpp"
#include "plugins/rag/docmill/graph/graph_communities.hpp"

namespace pg = common::pg;
namespace gr = docmill::graph;

namespace {

constexpr int CLUSTER = 10;
constexpr const char *OWNER = "bench";

// One connection for the whole run, kept between calls.
class DirectConnections : public gr::GraphConnections {
  public:
    gr::ConnPtr conn = pg::Connection::open(bench::db_params());
    gr::ConnPtr take() override { return conn; }
    void give_back(const gr::ConnPtr &) override {}
};

// Fresh tables holding one owner's graph of `relationships` links among
// relationships / 2 entities, in clusters of ten.
void load(pg::Connection &conn, int relationships) {
    conn.execute_plain("TRUNCATE graph_entities, graph_relationships, graph_communities RESTART IDENTITY");
    conn.commit();
    const int entities = relationships / 2;
    {
        bench::CopyLoader rows("COPY graph_entities (id, name, type, source_documents, user_id) FROM STDIN");
        for (int i = 1; i <= entities; ++i)
            rows.add(std::to_string(i) + "\t엔티티" + std::to_string(i) + "\tORG\t{doc" + std::to_string(i % 97) +
                     ".pdf_chunk_" + std::to_string(i % 13) + ",doc" + std::to_string(i % 97) + ".pdf}\t" + OWNER +
                     "\n");
        rows.finish();
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> member(0, CLUSTER - 1);
    std::uniform_real_distribution<double> weight(0.0, 1.0);
    {
        bench::CopyLoader rows(
            "COPY graph_relationships (source_entity_id, target_entity_id, relationship_type, weight, user_id) "
            "FROM STDIN");
        for (int i = 0; i < relationships; ++i) {
            int cluster = (i % (entities / CLUSTER)) * CLUSTER;
            rows.add(std::to_string(cluster + member(rng) + 1) + "\t" + std::to_string(cluster + member(rng) + 1) +
                     "\t관련\t" + std::to_string(weight(rng)) + "\t" + OWNER + "\n");
        }
        rows.finish();
    }
    conn.execute_plain("ANALYZE graph_entities");
    conn.execute_plain("ANALYZE graph_relationships");
    conn.commit();
}

// The detection logs a few lines per call; they stay out of the output.
template <class F>
void quietly(F &&f) {
    std::fflush(stdout);
    int saved = dup(1), null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    f();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
}

}  // namespace

int main() {
    DirectConnections port;
    std::printf("%-14s %12s %12s %8s %16s\n", "relationships", "read (ms)", "detect (ms)", "ratio", "detect us/link");
    for (int n : {10000, 30000, 100000}) {
        load(*port.conn, n);
        double read = bench::warm_best_seconds(5, [&] {
            port.conn->execute(
                "SELECT e1.id, e1.name, e1.type, e2.id, e2.name, e2.type, r.weight FROM graph_relationships r "
                "JOIN graph_entities e1 ON r.source_entity_id = e1.id "
                "JOIN graph_entities e2 ON r.target_entity_id = e2.id WHERE r.user_id = %s",
                {pg::Text(OWNER)});
            port.conn->rollback();
        });
        size_t found = 0;
        double detect = 0;
        quietly([&] {
            detect = bench::warm_best_seconds(3, [&] {
                found = gr::detect_communities(port, std::string(OWNER), std::nullopt).rows.rows.size();
                port.conn->rollback();
            });
        });
        std::printf("%-14d %12.1f %12.1f %8.2f %16.3f   (%zu communities)\n", n, read * 1e3, detect * 1e3,
                    detect / read, detect / n * 1e6, found);
    }
    return 0;
}
