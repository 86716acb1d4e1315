/*
 * Walks an artifact's text once from front to back, noting the few members that can name its
 * source file, and then picks the name in the order ArtifactView::graph_filename uses. Slots hold
 * views into the caller's text, and only the chosen name is copied out. Whatever the scanner
 * cannot settle by itself ends in nullopt, so a doubtful case costs a full reading and not a wrong
 * name.
 */
#include "plugins/rag/docmill/graph/artifact_scan.hpp"

#include <cstdlib>
#include <string>

namespace docmill::graph {

namespace {

// What a member's value means to the filter.
enum class Kind { ABSENT, EMPTY, TEXT, MAP, OTHER };

// The text means something only when the kind is TEXT; other kinds may leave an older view in it.
struct Slot {
    Kind kind = Kind::ABSENT;
    std::string_view text;  // TEXT: the raw characters (no escapes in them)
};

// run() fills this by position, so the order of the fields matters.
struct GraphSlots {
    Slot filename, source_file, file_path;
};

// Each method starts at pos_ and leaves it behind what it read. After a false return the position
// is of no use and the whole scan is given up.
class Scanner {
  public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::optional<common::Value> run() {
        skip_ws();
        if (!eat('{')) return std::nullopt;
        Slot filename, file_path, source_file, graph;
        GraphSlots graph_members;
        // A repeated key overwrites its slot, so the last one wins, as in the full parse.
        if (!members([&](std::string_view key) -> bool {
                if (key == "filename") return value(filename);
                if (key == "file_path") return value(file_path);
                if (key == "source_file") return value(source_file);
                if (key == "graph") {
                    // Fresh for each `graph` member, so that a repeated one replaces the earlier
                    // names and does not mix with them.
                    GraphSlots inner;
                    if (!value(graph, &inner)) return false;
                    graph_members = inner;
                    return true;
                }
                return skip_value();
            }))
            return std::nullopt;
        skip_ws();
        // Text after the closing brace means this is not one JSON object.
        if (pos_ != s_.size()) return std::nullopt;

        // The graph object is `graph` when non-empty, else the payload itself.
        const bool own_graph = graph.kind == Kind::MAP;
        // A non-empty graph that is no map is a type error in the full reading, which is left to
        // raise it.
        if (graph.kind == Kind::TEXT || graph.kind == Kind::OTHER) return std::nullopt;
        const GraphSlots g = own_graph ? graph_members : GraphSlots{filename, source_file, file_path};
        // Absent and empty slots fall through to the next. With {"file_path": "x/b.pdf", "graph":
        // {"filename": "a.pdf"}} the second slot answers "a.pdf" before file_path is looked at.
        const Slot *chain[] = {&filename, &g.filename, &g.source_file, &file_path, &g.file_path};
        for (const Slot *slot : chain) {
            if (slot->kind == Kind::TEXT) return common::Value(std::string(slot->text));
            // A non-empty value that is not plain text would decide the name, but its text form
            // needs the full reading.
            if (slot->kind == Kind::OTHER || slot->kind == Kind::MAP) return std::nullopt;
        }
        return common::Value(nullptr);
    }

  private:
    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A string at pos_; `escaped` tells whether it held a backslash.
    bool string(std::string_view &out, bool &escaped) {
        if (!eat('"')) return false;
        size_t begin = pos_;
        escaped = false;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '"') {
                out = s_.substr(begin, pos_ - begin);
                ++pos_;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return false;
            // Steps over the escaped character too, so that an escaped quote does not end the
            // string.
            if (c == '\\') {
                escaped = true;
                ++pos_;
            }
            ++pos_;
        }
        return false;
    }

    // Members of an object whose "{" was eaten; `on_member` reads each value.
    template <class F>
    bool members(F &&on_member) {
        skip_ws();
        if (eat('}')) return true;
        for (;;) {
            skip_ws();
            std::string_view key;
            bool escaped = false;
            // An escaped key could spell one of the wanted names without matching it here, so it
            // ends the scan.
            if (!string(key, escaped) || escaped) return false;
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (!on_member(key)) return false;
            skip_ws();
            // The next round demands a key, so a trailing comma fails.
            if (eat(',')) continue;
            return eat('}');
        }
    }

    // One value into `slot`; a map's filter members go to `graph` when given.
    bool value(Slot &slot, GraphSlots *graph = nullptr) {
        if (pos_ >= s_.size()) return false;
        char c = s_[pos_];
        if (c == '"') {
            std::string_view text;
            bool escaped = false;
            if (!string(text, escaped)) return false;
            // Escapes are not decoded here, so a text holding one is left to the full reading.
            slot.kind = escaped ? Kind::OTHER : text.empty() ? Kind::EMPTY : Kind::TEXT;
            slot.text = text;
            return true;
        }
        // Only the top-level `graph` comes this way. The inner calls pass no GraphSlots, so
        // nesting in the text cannot deepen the recursion.
        if (c == '{' && graph) {
            ++pos_;
            GraphSlots inner;
            bool any = false;
            if (!members([&](std::string_view key) -> bool {
                    any = true;
                    if (key == "filename") return value(inner.filename);
                    if (key == "source_file") return value(inner.source_file);
                    if (key == "file_path") return value(inner.file_path);
                    return skip_value();
                }))
                return false;
            *graph = inner;
            slot.kind = any ? Kind::MAP : Kind::EMPTY;
            return true;
        }
        size_t begin = pos_;
        if (!skip_value()) return false;
        std::string_view lexeme = s_.substr(begin, pos_ - begin);
        // Compared letter by letter: "[ ]" with a blank inside becomes OTHER, which at worst costs
        // a full reading.
        if (lexeme == "null" || lexeme == "false" || lexeme == "[]" || lexeme == "{}")
            slot.kind = Kind::EMPTY;
        else if (c == '-' || (c >= '0' && c <= '9'))
            slot.kind = std::strtod(std::string(lexeme).c_str(), nullptr) == 0.0 ? Kind::EMPTY : Kind::OTHER;
        else
            slot.kind = Kind::OTHER;  // true, NaN, Infinity, non-empty lists and maps (blank inside counts here too)
        return true;
    }

    // Any value, checked only for its shape.
    bool skip_value() {
        // Counts open brackets in place of recursing, so deep nesting uses no stack. For
        // [1,{"a":2}] the depth goes 1, 2, 1, 0 and the loop ends behind the last bracket.
        size_t depth = 0;
        do {
            skip_ws();
            if (pos_ >= s_.size()) return false;
            char c = s_[pos_];
            if (c == '"') {
                std::string_view ignored;
                bool escaped = false;
                if (!string(ignored, escaped)) return false;
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos_;
                // In a do-while, continue jumps to the condition; it holds here because the depth
                // is at least 1.
                continue;
            } else if (c == '}' || c == ']') {
                if (depth == 0) return false;
                --depth;
                ++pos_;
            } else if (c == ',' || c == ':') {
                if (depth == 0) return false;
                ++pos_;
                continue;
            } else {
                size_t begin = pos_;
                // A bare word or number runs to the next bracket, comma, colon, quote or blank,
                // and its spelling is not checked.
                while (pos_ < s_.size() && std::string_view("{}[],:\" \t\n\r").find(s_[pos_]) == std::string_view::npos)
                    ++pos_;
                if (pos_ == begin) return false;
            }
        } while (depth > 0);
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<common::Value> scan_graph_filename(std::string_view text) { return Scanner(text).run(); }

}  // namespace docmill::graph
