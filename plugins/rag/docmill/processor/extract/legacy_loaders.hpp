// Loaders of the binary office formats that predate the XML packages: ".xls"
// workbooks (BIFF records, through the workbook reader) and ".ppt" slide decks (the records of
// the compound file's "PowerPoint Document" stream). Same document shape as
// the package loaders beside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// One document per sheet in workbook order; rows one per line, cells by tabs.
std::vector<LoadedDocument> load_xls_file(const std::string &path);

// How a deck whose records give no text is handed to catdoc's catppt.
struct CatpptOptions {
    std::string program = "/usr/bin/catppt";
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// One document per slide in the deck's slide order: the text of the slide's
// text boxes and placeholders, one paragraph per line. Master, notes and
// handout text, and a master placeholder's prompt, are left out. An encrypted
// deck is a common::ValueError that says so. A deck whose records give no text at all goes
// to catppt (argv, absolute path, time-out, output cut at fallback_text_limit
// of the deck's size): one document per form-feed page of its output, the
// damage that sent the deck there logged as a warning. Failures: common::ValueError for a damaged deck that catppt
// cannot read either (naming the file; an empty "PowerPoint Document" stream is damage), common::RuntimeError for
// catppt's failing status, common::TimeoutError when it outlives the time-out (only it is ended).
std::vector<LoadedDocument> load_ppt_file(const std::string &path, const CatpptOptions &options = {});

// The slide texts of a "PowerPoint Document" stream (exposed for tests):
// slides in outline order, joined to their drawings by persist id through the
// persist directories (from the edit at `current_edit`, the offset the
// "Current User" stream gives, else every directory in stream order).
std::vector<std::string> ppt_slide_texts(std::string_view stream, std::optional<uint32_t> current_edit = std::nullopt);

}  // namespace docmill::extract
