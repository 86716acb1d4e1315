/*
 * Builds the paths of figure files by text and path operations alone, without creating anything.
 */
#include "services/report/plancraft/visuals/figure_paths.hpp"

#include "common/paths.hpp"

namespace plancraft::visuals {

std::string ensure_absolute_path(std::string_view path) {
    if (common::paths::isabs(path)) return std::string(path);
    return common::paths::abspath(path);
}

std::string mermaid_source_path(std::string_view output_path) {
    size_t dot = output_path.rfind('.');
    // "out/fig_1.png" becomes "out/fig_1.mmd".
    std::string_view stem = dot == std::string_view::npos ? output_path : output_path.substr(0, dot);
    return std::string(stem) + ".mmd";
}

}  // namespace plancraft::visuals
