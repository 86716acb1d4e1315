#include "services/report/plancraft/setup/dependency_analyzer.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/text.hpp"

namespace plancraft::setup {

namespace {

using common::text::is_space;
using common::text::is_word;

constexpr char32_t SEC0 = U'섹', SEC1 = U'션';
constexpr char32_t P_E = U'에', P_SEO = U'서', P_UI = U'의';


// Length of the particle (에서|의|에) at i, tried in that order; 0 when none.
size_t particle_at(const std::u32string &s, size_t i) {
    if (i >= s.size()) return 0;
    if (s[i] == P_E) return (i + 1 < s.size() && s[i + 1] == P_SEO) ? 2 : 1;
    if (s[i] == P_UI) return 1;
    return 0;
}

bool in_run(char32_t c) { return is_word(c) || is_space(c); }

}  // namespace

std::vector<std::string> section_name_references(std::string_view prompt) {
    // A match starts at the first word character of a run of word characters
    // and white space. Greedy repetition gives back from the right, so the
    // match ends at the run's last "섹션"+particle after that start, and the
    // group stops before the white space in front of that "섹션". Nothing
    // after it in the run can match again, so a run gives at most one match.
    const std::u32string s = common::text::to_u32(prompt);
    const size_t n = s.size();
    std::vector<std::string> refs;
    size_t pos = 0;
    while (pos < n) {
        if (!is_word(s[pos])) {
            ++pos;
            continue;
        }
        size_t run_end = pos;
        while (run_end < n && in_run(s[run_end])) ++run_end;
        size_t last = std::u32string::npos;
        for (size_t k = pos + 1; k + 1 < run_end; ++k)
            if (s[k] == SEC0 && s[k + 1] == SEC1 && particle_at(s, k + 2) > 0) last = k;
        if (last != std::u32string::npos) {
            size_t j = last;
            while (j > pos && is_space(s[j - 1])) --j;
            refs.push_back(common::text::from_u32(std::u32string_view(s).substr(pos, j - pos)));
        }
        pos = run_end;
    }
    return refs;
}

std::vector<std::string> placeholder_references(std::string_view prompt) {
    static const std::u32string WORD = U"{generated_sections";
    const std::u32string s = common::text::to_u32(prompt);
    const size_t n = s.size();
    std::vector<std::string> refs;
    size_t pos = 0;
    while (true) {
        size_t at = s.find(WORD, pos);
        if (at == std::u32string::npos) break;
        size_t t = at + WORD.size();
        size_t end = t;
        std::string captured;
        // "[" . (\w+) . "]": one character (not a line feed), the longest word
        // run that still leaves one character (not a line feed) and "]".
        if (t + 1 < n && s[t] == U'[' && s[t + 1] != U'\n') {
            size_t w0 = t + 2, w = w0;
            while (w < n && is_word(s[w])) ++w;
            if (w > w0 && w + 1 < n && s[w] != U'\n' && s[w + 1] == U']') {
                captured = common::text::from_u32(std::u32string_view(s).substr(w0, w - w0));
                end = w + 2;
            } else if (w >= w0 + 2 && w < n && s[w] == U']') {
                captured = common::text::from_u32(std::u32string_view(s).substr(w0, w - 1 - w0));
                end = w + 1;
            }
        }
        refs.push_back(std::move(captured));
        pos = end;
    }
    return refs;
}

std::vector<std::string> find_references(std::string_view combined_prompt) {
    std::vector<std::string> refs = section_name_references(combined_prompt);
    std::vector<std::string> vars = placeholder_references(combined_prompt);
    refs.insert(refs.end(), std::make_move_iterator(vars.begin()), std::make_move_iterator(vars.end()));
    return refs;
}

SectionGroups group_sections(const std::vector<std::string> &sections,
                             const std::vector<std::pair<std::string, std::vector<std::string>>> &dependencies) {
    // Nodes in template order; edges (referenced -> referring) in the order
    // they are added, each once.
    std::vector<std::string> nodes = sections;
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i], i);
    auto node_of = [&](const std::string &name) {
        auto it = index.find(name);
        if (it != index.end()) return it->second;
        index.emplace(name, nodes.size());
        nodes.push_back(name);
        return nodes.size() - 1;
    };
    std::vector<std::vector<size_t>> out_edges(nodes.size());
    std::vector<size_t> in_degree(nodes.size(), 0);
    for (const auto &[section, refs] : dependencies) {
        for (const auto &ref : refs) {
            auto from = index.find(ref);
            if (from == index.end()) continue;
            size_t src = from->second;
            size_t dst = node_of(section);
            if (out_edges.size() < nodes.size()) {
                out_edges.resize(nodes.size());
                in_degree.resize(nodes.size(), 0);
            }
            auto &edges = out_edges[src];
            if (std::find(edges.begin(), edges.end(), dst) != edges.end()) continue;
            edges.push_back(dst);
            ++in_degree[dst];
        }
    }
    out_edges.resize(nodes.size());
    in_degree.resize(nodes.size(), 0);

    SectionGroups result;
    std::vector<size_t> order;
    std::vector<size_t> generation;
    std::vector<size_t> remaining = in_degree;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (remaining[i] == 0) generation.push_back(i);
    while (!generation.empty()) {
        std::vector<size_t> next;
        for (size_t node : generation)
            for (size_t child : out_edges[node])
                if (--remaining[child] == 0) next.push_back(child);
        order.insert(order.end(), generation.begin(), generation.end());
        generation = std::move(next);
    }
    std::vector<std::string> sorted;
    if (order.size() < nodes.size()) {
        result.cycle = true;
        sorted = sections;
    } else {
        for (size_t i : order) sorted.push_back(nodes[i]);
    }

    std::unordered_map<std::string, const std::vector<std::string> *> refs_of;
    for (const auto &[section, refs] : dependencies) refs_of.emplace(section, &refs);
    std::vector<std::string> current;
    for (const auto &section : sorted) {
        bool can_add = true;
        auto it = refs_of.find(section);
        if (it != refs_of.end())
            for (const auto &member : current)
                if (std::find(it->second->begin(), it->second->end(), member) != it->second->end()) {
                    can_add = false;
                    break;
                }
        if (can_add && current.size() < 3) {
            current.push_back(section);
        } else {
            if (!current.empty()) result.groups.push_back(std::move(current));
            current = {section};
        }
    }
    if (!current.empty()) result.groups.push_back(std::move(current));
    if (result.groups.empty()) result.groups.push_back(sorted);
    return result;
}

}  // namespace plancraft::setup
