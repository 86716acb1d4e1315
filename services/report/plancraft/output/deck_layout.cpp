/*
 * Picks a slide layout name from the text length, bullets, figure and table of a subsection, and
 * cuts long text into slide-sized chunks. The two jobs are independent and keep no state between
 * calls. The cut goes from coarse to fine: split_text_into_chunks takes lines, split_sentences
 * breaks up a line that is too long, and DeckChunker slices a sentence that is still too long
 * while it gathers the pieces into chunks.
 */
#include "services/report/plancraft/output/deck_layout.hpp"

#include "common/text.hpp"

namespace plancraft::output {

namespace text = common::text;

size_t bullet_count(std::string_view content) {
    size_t count = 0;
    for (const auto &piece : text::split(content, "\n")) {
        // Stripping first lets indented bullets count. Only the start of the line matters, so
        // "---" or "-5" counts as well.
        std::string_view line = text::strip(piece);
        if (text::starts_with(line, "\u2022") || text::starts_with(line, "-")) ++count;
    }
    return count;
}

std::string select_optimal_layout(std::string_view content, bool has_image, const TableShape &table) {
    size_t length = text::cp_len(content);
    // The first matching case wins, so the order matters: figure with table, figure alone, table
    // alone, then plain text. Limits are exclusive: 299 code points give "text_small_table" here,
    // 300 give "large_table".
    if (has_image && table.present) return length < 300 ? "text_small_table" : "large_table";
    if (has_image) return length < 200 ? "large_image" : "image_left";
    if (table.present) {
        if (length < 200) return table.rows < 6 ? "text_small_table" : "large_table";
        // Both sides must be small: at 300 code points, 4 columns and 6 rows give
        // "text_small_table", while a fifth column or a seventh row gives "text_large_table".
        if (length < 500) return table.cols < 5 && table.rows < 7 ? "text_small_table" : "text_large_table";
        return "text_large_table";
    }
    if (content.empty()) return "basic";
    size_t bullets = bullet_count(content);
    if (length < 300) return "basic";
    if (length < 600) return bullets >= 3 ? "two_column" : "basic";
    return bullets >= 5 ? "three_column" : "two_column";
}

std::vector<std::u32string> split_sentences(std::u32string_view line) {
    std::vector<std::u32string> out;
    size_t start = 0, i = 0;
    while (i < line.size()) {
        char32_t c = line[i];
        // A mark cuts only when white space follows, so "3.14" stays whole and "Wait... ok" is cut
        // after the third dot.
        if ((c == U'.' || c == U'!' || c == U'?') && i + 1 < line.size() && text::is_space(line[i + 1])) {
            out.emplace_back(line.substr(start, i + 1 - start));
            size_t j = i + 1;
            while (j < line.size() && text::is_space(line[j])) ++j;
            start = i = j;
            continue;
        }
        ++i;
    }
    out.emplace_back(line.substr(start));
    return out;
}

namespace {

// The working state of one cut: the chunks so far and the pieces of the one being filled.
struct DeckChunker {
    size_t chunk_size;
    std::vector<std::string> chunks;
    std::vector<std::u32string> current;
    size_t current_size = 0;

    // Sentences of one line are also joined by line feeds, which current_size does not count: ten
    // pieces of 100 under a limit of 1000 make a chunk of 1009.
    void close() {
        std::u32string joined;
        for (size_t k = 0; k < current.size(); ++k) {
            if (k) joined += U'\n';
            joined += current[k];
        }
        chunks.push_back(text::from_u32(joined));
        current.clear();
        current_size = 0;
    }

    void place_sentence(const std::u32string &sentence) {
        size_t size = sentence.size();
        if (size > chunk_size) {
            if (!current.empty()) close();
            size_t at = 0;
            // The strict comparison leaves a last part that is never empty: with chunk_size 10, 25
            // code points close two chunks and leave 5 open, and 20 close one and leave 10.
            while (size - at > chunk_size) {
                chunks.push_back(text::from_u32(std::u32string_view(sentence).substr(at, chunk_size)));
                at += chunk_size;
            }
            current.push_back(sentence.substr(at));
            current_size = size - at;
        } else if (current_size + size > chunk_size) {
            // There is something to close here: the sentence fits by itself, so the sum passes the
            // limit only when current_size is above zero.
            close();
            current.push_back(sentence);
            current_size = size;
        } else {
            current.push_back(sentence);
            current_size += size;
        }
    }
};

}  // namespace

std::vector<std::string> split_text_into_chunks(std::string_view input, size_t chunk_size) {
    if (input.empty()) return {};
    DeckChunker chunker{chunk_size, {}, {}, 0};
    std::u32string all = text::to_u32(input);
    size_t start = 0;
    while (true) {
        size_t end = all.find(U'\n', start);
        std::u32string paragraph = all.substr(start, end == std::u32string::npos ? std::u32string::npos : end - start);
        size_t size = paragraph.size();
        if (size <= chunk_size) {
            if (chunker.current_size + size > chunk_size && !chunker.current.empty()) chunker.close();
            // An empty line has size 0 and is kept as an empty piece, so blank lines survive the
            // cut.
            chunker.current.push_back(std::move(paragraph));
            chunker.current_size += size;
        } else {
            for (const auto &sentence : split_sentences(paragraph)) chunker.place_sentence(sentence);
        }
        if (end == std::u32string::npos) break;
        start = end + 1;
    }
    if (!chunker.current.empty()) chunker.close();
    // A member of a local is not moved implicitly on return; without the move the chunks would be
    // copied.
    return std::move(chunker.chunks);
}

}  // namespace plancraft::output
