// Graph entity search and the local query mode at 200,000 entities and
// 600,000 relationships spread over 100 owners, timed with the owner indexes
// of the graph tables and without them, in the same run. Each owner has one
// entity holding the word looked for, so without the owner index every query
// reads the whole table. Aim: at least 10x faster with the index.
// Run through bench/graph/run, which makes the scratch database.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/scratch_db.hpp"
#include "bench/timing.hpp"
#include "common/pg/connection.hpp"
#include "plugins/rag/docmill/graph/graph_search.hpp"
#include "plugins/rag/docmill/graph/query_modes.hpp"

namespace pg = common::pg;
namespace gr = docmill::graph;

namespace {

constexpr int OWNERS = 100;
constexpr int ENTITIES = 200000;
constexpr int LINKS_PER_ENTITY = 3;

class DirectConnections : public gr::GraphConnections {
  public:
    gr::ConnPtr conn = pg::Connection::open(bench::db_params());
    gr::ConnPtr take() override { return conn; }
    void give_back(const gr::ConnPtr &c) override { c->rollback(); }
};

std::string owner_of(int i) { return "owner" + std::to_string(i % OWNERS); }

void load(pg::Connection &conn) {
    conn.execute_plain("TRUNCATE graph_entities, graph_relationships, graph_communities RESTART IDENTITY");
    conn.commit();
    {
        bench::CopyLoader rows(
            "COPY graph_entities (id, name, type, description, source_documents, user_id) FROM STDIN");
        for (int i = 1; i <= ENTITIES; ++i) {
            // The last entity of each owner holds the word the queries look for.
            const bool rare = i > ENTITIES - OWNERS;
            rows.add(std::to_string(i) + "\t엔티티" + std::to_string(i) + "\tORG\t" +
                     (rare ? "희귀 항목" : "보통 항목") + "\t{doc" + std::to_string(i % 97) + ".pdf}\t" + owner_of(i) +
                     "\n");
        }
        rows.finish();
    }
    {
        bench::CopyLoader rows(
            "COPY graph_relationships (source_entity_id, target_entity_id, relationship_type, description, weight, "
            "user_id) FROM STDIN");
        for (int i = 1; i <= ENTITIES; ++i)
            for (int k = 1; k <= LINKS_PER_ENTITY; ++k) {
                // Same owner: ids that differ by a multiple of the owner count.
                int target = i + k * OWNERS;
                if (target > ENTITIES) target -= ENTITIES;
                rows.add(std::to_string(i) + "\t" + std::to_string(target) + "\t관련\t설명\t0." + std::to_string(k) +
                         "\t" + owner_of(i) + "\n");
            }
        rows.finish();
    }
    conn.execute_plain("ANALYZE graph_entities");
    conn.execute_plain("ANALYZE graph_relationships");
    conn.commit();
}

void set_owner_indexes(pg::Connection &conn, bool on) {
    if (on) {
        conn.execute_plain("CREATE INDEX IF NOT EXISTS graph_entities_user ON graph_entities (user_id)");
        conn.execute_plain("CREATE INDEX IF NOT EXISTS graph_relationships_user ON graph_relationships (user_id)");
    } else {
        conn.execute_plain("DROP INDEX IF EXISTS graph_entities_user");
        conn.execute_plain("DROP INDEX IF EXISTS graph_relationships_user");
    }
    conn.execute_plain("ANALYZE graph_entities");
    conn.execute_plain("ANALYZE graph_relationships");
    conn.commit();
}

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

struct Times {
    double search = 0, local = 0;
    size_t found = 0, local_found = 0;
};

Times measure(DirectConnections &port) {
    Times t;
    int round = 0;
    quietly([&] {
        t.search = bench::warm_best_seconds(7, [&] {
            auto r = gr::search_entities(&port, "희귀", int64_t{5}, owner_of(++round));
            t.found = r.entities.rows.size();
        });
        gr::GraphQuery q{std::string("희귀 항목"), "희귀 항목", "str"};
        t.local = bench::warm_best_seconds(7, [&] {
            auto r = gr::perform_local_search(port, q, owner_of(++round));
            t.local_found = r["results"].size();
        });
    });
    return t;
}

}  // namespace

int main() {
    DirectConnections port;
    load(*port.conn);
    set_owner_indexes(*port.conn, false);
    Times without = measure(port);
    set_owner_indexes(*port.conn, true);
    Times with = measure(port);
    std::printf("%-22s %14s %14s %8s\n", "query (200k/600k, 100 owners)", "no index (ms)", "index (ms)", "ratio");
    std::printf("%-22s %14.2f %14.2f %8.1f   (%zu entities)\n", "search", without.search * 1e3, with.search * 1e3,
                without.search / with.search, with.found);
    std::printf("%-22s %14.2f %14.2f %8.1f   (%zu items)\n", "perform_local_search", without.local * 1e3,
                with.local * 1e3, without.local / with.local, with.local_found);
    return 0;
}
