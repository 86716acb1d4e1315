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

bool in_run(char32_t c) { return is_word(c) || is_space(c); }

}  // namespace

std::vector<std::string> section_name_references(std::string_view prompt) {
    // A match starts at the first word character of a run of word characters
    // and white space. Greedy repetition gives back from the right, so the
    // match ends at the run's last "섹션"+particle after that start, and the
    // group stops before the white space in front of that "섹션". Nothing
    // after it in the run can match again, so a run gives at most one match.
    // One forward pass over the UTF-8 text; no copy of it is made.
    std::vector<std::string> refs;
    const size_t n = prompt.size();
    size_t pos = 0;
    while (pos < n) {
        size_t next = pos;
        char32_t c = common::text::next_cp(prompt, next);
        if (!is_word(c)) {
            pos = next;
            continue;
        }
        const size_t run_start = pos;
        size_t group_end = std::string_view::npos;  // of the last reference so far
        // The two code points before the current one, with the group end that a
        // "섹" at the first of them would give.
        char32_t prev1 = 0, prev2 = 0;
        size_t prev2_group_end = 0, prev1_group_end = 0;
        size_t space_start = std::string_view::npos;  // start of the white space just passed
        size_t at = pos;
        while (at < n) {
            size_t after = at;
            char32_t cp = common::text::next_cp(prompt, after);
            if (!in_run(cp)) break;
            if ((cp == P_E || cp == P_UI) && prev1 == SEC1 && prev2 == SEC0 && prev2_group_end > run_start)
                group_end = prev2_group_end;
            size_t here_group_end = space_start != std::string_view::npos ? space_start : at;
            if (is_space(cp)) {
                if (space_start == std::string_view::npos) space_start = at;
            } else {
                space_start = std::string_view::npos;
            }
            prev2 = prev1;
            prev2_group_end = prev1_group_end;
            prev1 = cp;
            prev1_group_end = here_group_end;
            at = after;
        }
        if (group_end != std::string_view::npos) refs.emplace_back(prompt.substr(run_start, group_end - run_start));
        pos = at;
    }
    return refs;
}

std::vector<std::string> placeholder_references(std::string_view prompt) {
    static constexpr std::string_view WORD = "{generated_sections";
    const size_t n = prompt.size();
    std::vector<std::string> refs;
    size_t pos = 0;
    while (true) {
        size_t at = prompt.find(WORD, pos);
        if (at == std::string_view::npos) break;
        size_t t = at + WORD.size();
        size_t end = t;
        std::string captured;
        // "[" . (\w+) . "]": one character (not a line feed), the longest word
        // run that still leaves one character (not a line feed) and "]".
        if (t + 1 < n && prompt[t] == '[' && prompt[t + 1] != '\n') {
            size_t w0 = t + 1;
            common::text::next_cp(prompt, w0);
            size_t w = w0, last_word = w0;
            while (w < n) {
                size_t after = w;
                if (!is_word(common::text::next_cp(prompt, after))) break;
                last_word = w;
                w = after;
            }
            if (w > w0 && w < n) {
                size_t after_any = w;
                char32_t any = common::text::next_cp(prompt, after_any);
                if (any != U'\n' && after_any < n && prompt[after_any] == ']') {
                    captured.assign(prompt.substr(w0, w - w0));
                    end = after_any + 1;
                } else if (last_word > w0 && prompt[w] == ']') {
                    captured.assign(prompt.substr(w0, last_word - w0));
                    end = w + 1;
                }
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
