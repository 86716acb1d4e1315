// The two pure steps of a slide deck: the layout one subsection's slides get
// from its text, figure and table, and the cut of a text into slide-sized
// chunks. Lengths and cuts count code points; texts are valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plancraft::output {

// What the layout choice knows of a table: absent, or its rows (the first the headers).
struct TableShape {
    bool present = false;  // at least one row
    size_t rows = 0;       // rows after the header row
    size_t cols = 0;       // cells of the header row
};

// _select_optimal_layout: one of "basic", "two_column", "three_column",
// "large_image", "image_left", "text_small_table", "text_large_table",
// "large_table" ("image_right" is never chosen). A figure with 500 characters
// or more keeps "image_left".
std::string select_optimal_layout(std::string_view content, bool has_image, const TableShape &table);

// The bulleted lines of `content`: lines (cut at "\n") that after Python's
// strip() begin with "•" or "-".
size_t bullet_count(std::string_view content);

// _split_text_into_chunks: whole lines while they fit, the sentences of a
// line longer than `chunk_size` (cut after ".", "!" or "?" followed by Python
// white space, which is dropped), sentences still too long cut into parts of
// `chunk_size`. Sizes exclude the joining line feeds; `chunk_size` >= 1.
std::vector<std::string> split_text_into_chunks(std::string_view text, size_t chunk_size = 1000);

// The sentences of one line, as the regular expression ([.!?])\s+ splits it:
// the mark kept at the end of its sentence, the white space dropped, the
// piece after the last match always the last sentence (possibly empty).
std::vector<std::u32string> split_sentences(std::u32string_view line);

}  // namespace plancraft::output
