// Community detection over one owner's knowledge graph: groups of two or more
// entities joined, in either direction, by relationships heavier than 0.3,
// stored as that owner's communities (replacing the set stored before) and
// answered with every community the owner has.
//
// The walk and the composition of a community's name and description are pure
// functions over plain rows, so they are tested without a database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/pg/result.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"

namespace docmill::graph {

// A relationship as the walk sees it: its two ends and its weight (none when
// the row has no weight: such a relationship never joins anything).
struct WeightedLink {
    int64_t source = 0;
    int64_t target = 0;
    std::optional<double> weight;
};

// Links heavier than this join their ends; a link of exactly this weight does not.
inline constexpr double COMMUNITY_WEIGHT_MIN = 0.3;

// The connected groups of two or more entities, breadth first from each seed
// in the order entities first appear in `links` (source before target); each
// group lists its members in the order the walk reached them.
std::vector<std::vector<int64_t>> find_communities(const std::vector<WeightedLink> &links);

// Whether a member's source entry names a document a community lists: a file
// name or a chunk id, not a bare file path.
bool keeps_source_entry(std::string_view entry);

// What a community's description reads of one member entity.
struct MemberEntity {
    std::string name;
    std::string type;
    std::vector<std::string> source_documents;
};

// One community as it is stored.
struct CommunityDraft {
    std::string name;
    std::string description;
    std::vector<int64_t> members;
    std::vector<std::string> documents;  // distinct, in the order first met
};

// Community number `number` (from 1) of these members; a member missing from
// `entities` stays a member without a label or documents.
CommunityDraft compose_community(size_t number, const std::vector<int64_t> &members,
                                 const std::unordered_map<int64_t, MemberEntity> &entities);

// "연관된 엔티티들: " with the first five labels, then "관련 문서: " with the
// first three documents on a second line, each with " 외 N개" for the rest.
std::string community_description(const std::vector<std::string> &labels, const std::vector<std::string> &documents);

// The columns of the final listing, in this order: id, name, description,
// entities, entity_ids, source_documents, level, properties.
struct CommunityListing {
    common::pg::Result rows;
};

// detect_communities(user_id): `user_id` is the argument, `store_user` the
// store's own (the owner when the argument is absent or empty). Empty when no
// connection could be had, when the owner has no relationships (nothing is
// written then) or after a logged failure (nothing of this call is stored when
// it failed before the commit). A text holding a NUL is common::ValueError.
CommunityListing detect_communities(GraphConnections &port, const std::optional<std::string> &user_id,
                                    const std::optional<std::string> &store_user);

}  // namespace docmill::graph
