/*
 * Turns one owner's relationship rows into stored communities and answers with the owner's full
 * listing. Rows become weighted links, the walk groups their entity ids, one lookup fetches all
 * group members, and each group is composed into a draft and then an insert. The old set's delete
 * and all the inserts go out as one batch before a single commit, so the three stages share one
 * borrowed connection. The listing is read only after that commit, which means a late failure can
 * leave the new set stored while the caller gets no rows.
 */
#include "plugins/rag/docmill/graph/graph_communities.hpp"

#include <deque>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/pg/params.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

namespace pg = common::pg;

// ---- the walk ----------------------------------------------------------------

std::vector<std::vector<int64_t>> find_communities(const std::vector<WeightedLink> &links) {
    // Entities by dense index in order of first appearance; adjacency in row order.
    std::unordered_map<int64_t, size_t> index;
    std::vector<int64_t> ids;
    // Gives each entity id a small index, so that the walk can use vectors instead of maps.
    // `emplace` leaves a known id alone and returns its old index: ids 7, 9, 7 give 0, 1, 0. `ids`
    // maps the index back to the id and must grow in step with `index`.
    auto index_of = [&](int64_t id) {
        auto [it, added] = index.emplace(id, ids.size());
        if (added) ids.push_back(id);
        return it->second;
    };
    struct Neighbour {
        size_t entity;
        bool joins;
    };
    std::vector<std::vector<Neighbour>> adjacency;
    for (const WeightedLink &l : links) {
        size_t s = index_of(l.source), t = index_of(l.target);
        // Both ends must be indexed before this resize, since either may be new. A link from an
        // entity to itself has s equal to t; it adds two entries that the walk skips as already
        // visited.
        if (adjacency.size() < ids.size()) adjacency.resize(ids.size());
        // A light or weightless link is still recorded with `joins` false. Its ends have taken an
        // index by then, so it can affect the order of the seeds but not who is grouped with whom.
        bool joins = l.weight && *l.weight > COMMUNITY_WEIGHT_MIN;
        adjacency[s].push_back({t, joins});
        adjacency[t].push_back({s, joins});
    }

    std::vector<std::vector<int64_t>> groups;
    std::vector<bool> visited(ids.size(), false);
    std::deque<size_t> queue;
    for (size_t seed = 0; seed < ids.size(); ++seed) {
        if (visited[seed]) continue;
        std::vector<int64_t> group;
        // Entities are marked when queued, not when taken out. Otherwise one reachable from two
        // queued neighbours would be queued twice and listed twice in its group.
        visited[seed] = true;
        queue.push_back(seed);
        while (!queue.empty()) {
            size_t current = queue.front();
            queue.pop_front();
            group.push_back(ids[current]);
            for (const Neighbour &n : adjacency[current]) {
                // A link that does not join leaves its far end unmarked, so that entity can still
                // be reached over a heavier link or become a seed itself.
                if (visited[n.entity] || !n.joins) continue;
                visited[n.entity] = true;
                queue.push_back(n.entity);
            }
        }
        // Drops entities that no heavy link reaches. Links 1-2 at 0.9, 2-3 at 0.3 and 3-4 at 0.5
        // give {1, 2} and {3, 4}: the middle link sits exactly on the limit and does not join
        // them.
        if (group.size() > 1) groups.push_back(std::move(group));
    }
    return groups;
}

// ---- composition ----------------------------------------------------------------

bool keeps_source_entry(std::string_view entry) {
    // "a.pdf" and "docs/a.pdf_chunk_3" are kept, while "docs/a.pdf" is dropped.
    return entry.find('/') == std::string_view::npos || entry.find("_chunk_") != std::string_view::npos;
}

std::string community_description(const std::vector<std::string> &labels, const std::vector<std::string> &documents) {
    auto joined = [](const std::vector<std::string> &items, size_t limit) {
        std::string out;
        for (size_t i = 0; i < items.size() && i < limit; ++i) {
            if (i) out += ", ";
            out += items[i];
        }
        return out;
    };
    std::string text = "연관된 엔티티들: " + joined(labels, 5);
    // The size test also keeps the unsigned subtraction from wrapping. Seven labels show five and
    // then " 외 2개".
    if (labels.size() > 5) text += " 외 " + std::to_string(labels.size() - 5) + "개";
    if (!documents.empty()) {
        text += "\n관련 문서: " + joined(documents, 3);
        if (documents.size() > 3) text += " 외 " + std::to_string(documents.size() - 3) + "개";
    }
    return text;
}

CommunityDraft compose_community(size_t number, const std::vector<int64_t> &members,
                                 const std::unordered_map<int64_t, MemberEntity> &entities) {
    CommunityDraft c;
    c.name = "Community_" + std::to_string(number);
    c.members = members;
    std::vector<std::string> labels;
    // Members often share documents, so the set filters repeats across the whole community while
    // the vector keeps the order of first meeting.
    std::unordered_set<std::string> seen;
    for (int64_t id : members) {
        auto it = entities.find(id);
        if (it == entities.end()) continue;  // gone since the read: still a member, without a label
        const MemberEntity &e = it->second;
        labels.push_back(e.name + "(" + e.type + ")");
        for (const std::string &entry : e.source_documents)
            if (keeps_source_entry(entry) && seen.insert(entry).second) c.documents.push_back(entry);
    }
    c.description = community_description(labels, c.documents);
    return c;
}

// ---- the operation -------------------------------------------------------------------

namespace {

// `links_of` reads these columns by position: ids at 0 and 3, weight at 6. The inner joins leave
// out relationships with a missing end. There is no ORDER BY, so the community numbers follow
// whatever row order the database returns.
constexpr const char *RELATIONSHIP_READ =
    "SELECT e1.id, e1.name, e1.type, e2.id, e2.name, e2.type, r.weight "
    "FROM graph_relationships r "
    "JOIN graph_entities e1 ON r.source_entity_id = e1.id "
    "JOIN graph_entities e2 ON r.target_entity_id = e2.id "
    "WHERE r.user_id = %s";
// Every member of every community of the call in one statement.
constexpr const char *MEMBER_LOOKUP = "SELECT id, name, type, source_documents FROM graph_entities WHERE id = ANY(%s)";
// A detection replaces the owner's stored set: earlier sets would otherwise
// pile up as duplicates, since ingestion detects after every document.
constexpr const char *COMMUNITIES_CLEAR = "DELETE FROM graph_communities WHERE user_id = %s";
// The values in `insert_of` must keep this column order.
constexpr const char *COMMUNITY_INSERT =
    "INSERT INTO graph_communities (name, description, entities, entity_ids, source_documents, level, user_id) "
    "VALUES (%s, %s, %s, %s, %s, %s, %s) "
    "ON CONFLICT DO NOTHING";
// Callers read the listing by position, so this column order must stay in step with the one
// documented at CommunityListing.
constexpr const char *COMMUNITY_LISTING =
    "SELECT id, name, description, entities, entity_ids, source_documents, level, properties "
    "FROM graph_communities "
    "WHERE user_id = %s "
    "ORDER BY id";

std::vector<WeightedLink> links_of(const pg::Result &r) {
    std::vector<WeightedLink> links;
    links.reserve(r.rows.size());
    for (const auto &row : r.rows) {
        // Checked before any cell is read, because column 6 is the last one used below.
        if (row.size() < 7) throw common::RuntimeError("unexpected relationship row");
        WeightedLink l;
        l.source = row_id(row[0]);
        l.target = row_id(row[3]);
        if (row[6]) l.weight = pg::parse_double(*row[6]);
        links.push_back(l);
    }
    return links;
}

std::unordered_map<int64_t, MemberEntity> members_of(const pg::Result &r) {
    std::unordered_map<int64_t, MemberEntity> out;
    for (const auto &row : r.rows) {
        if (row.size() < 4) throw common::RuntimeError("unexpected entity row");
        MemberEntity e;
        // A NULL name or type shows up as "None" in the label; NULL items in the source array are
        // skipped.
        e.name = row[1].value_or("None");
        e.type = row[2].value_or("None");
        if (row[3])
            for (const pg::Cell &item : pg::parse_array_literal(*row[3]))
                if (item) e.source_documents.push_back(*item);
        out.emplace(row_id(row[0]), std::move(e));
    }
    return out;
}

// The member ids fill both `entities` and `entity_ids`, and the level is 0 for each community
// stored here.
pg::Statement insert_of(const CommunityDraft &c, const std::string &owner) {
    pg::TextArray documents;
    documents.items.assign(c.documents.begin(), c.documents.end());
    return {COMMUNITY_INSERT,
            {pg::Text(c.name), pg::Text(c.description), c.members, c.members, documents, int64_t{0}, pg::Text(owner)}};
}

}  // namespace

CommunityListing detect_communities(GraphConnections &port, const std::optional<std::string> &user_id,
                                    const std::optional<std::string> &store_user) {
    std::optional<std::string> owner = effective_user(user_id, store_user);
    // Runs before the connection is borrowed and outside the try, so a rejected text reaches the
    // caller as an exception rather than as a logged failure.
    check_no_nul(owner, "user_id");
    logger().info("[GraphRAG] 🔍 커뮤니티 탐지 시작...");
    BorrowedConnection db(port);
    if (!db) return {};
    CommunityListing listing;
    try {
        // Without an owner the parameter is NULL, and `user_id = NULL` matches no row in SQL. Such
        // a call therefore returns at the empty read, before `*owner` is used further down.
        pg::Param owner_param = owner ? pg::Param(pg::Text(*owner)) : pg::Param(pg::Null{});
        pg::Result read = db.execute(RELATIONSHIP_READ, {owner_param});
        if (read.rows.empty()) {
            logger().info("[GraphRAG] 관계 데이터가 없어 커뮤니티 탐지를 건너뜁니다.");
            db.give_back();
            return {};
        }
        std::vector<std::vector<int64_t>> groups = find_communities(links_of(read));

        std::vector<int64_t> all_members;
        for (const auto &g : groups) all_members.insert(all_members.end(), g.begin(), g.end());
        std::unordered_map<int64_t, MemberEntity> entities;
        if (!all_members.empty()) entities = members_of(db.execute(MEMBER_LOOKUP, {all_members}));

        std::vector<pg::Statement> writes;
        writes.reserve(groups.size() + 1);
        // The delete has to come first in the batch, or it would remove the rows just inserted.
        // With no groups it is the sole statement, and the owner's old set is cleared.
        writes.push_back({COMMUNITIES_CLEAR, {owner_param}});
        for (size_t i = 0; i < groups.size(); ++i)
            writes.push_back(insert_of(compose_community(i + 1, groups[i], entities), *owner));
        db.execute_all(writes);
        db.commit();
        logger().info("[GraphRAG] ✅ 커뮤니티 탐지 완료: " + std::to_string(groups.size()) + "개 커뮤니티 발견");

        listing.rows = db.execute(COMMUNITY_LISTING, {owner_param});
        db.give_back();
        return listing;
    } catch (const std::exception &e) {
        // `listing` lives outside the try: if only handing back the connection fails, the rows
        // already read are still returned.
        logger().info("[GraphRAG] ❌ 커뮤니티 탐지 실패: " + std::string(e.what()));
        db.give_back_after_failure();
        return listing;
    }
}

}  // namespace docmill::graph
