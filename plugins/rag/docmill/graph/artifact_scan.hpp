// A quick look at an artifact's text for the one thing the per-document
// filter needs, its own record of its source file, without building the
// whole document: most artifacts of a user belong to other documents and are
// passed over on that name alone.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace docmill::graph {

// The artifact's file name as the full reading would find it (a text, or null
// when it names none), provided the text is a JSON object whose deciding
// members are plain texts or empty values. nullopt whenever that is not
// certain (escapes, other kinds of value, a graph that is no map, malformed
// text): the caller then reads the artifact in full. For a text the full
// reading would refuse, the answer may be anything, since an unreadable
// artifact and one of another document are both passed over.
std::optional<common::Value> scan_graph_filename(std::string_view text);

}  // namespace docmill::graph
