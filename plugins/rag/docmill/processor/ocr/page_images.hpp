// The pictures of one OCR page: saved as files in the document's image folder
// (.extracts/<stem> beside the document), the page texts' references to them
// rewritten to the saved names, and the HTML's doubled quotes collapsed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace docmill::ocr {

using common::Value;

// The saved pictures of one page.
struct PageImages {
    std::vector<std::string> matched;                          // saved file names, in save order
    std::vector<std::pair<std::string, std::string>> mapping;  // reference -> file name, first position kept
    std::vector<std::string> written;                          // full paths written
};

// Saves the page's "images" entries (or, when that list is empty, its
// "images_base64" map) into extract_dir. An entry that cannot be saved (no
// data, bad base64, a format outside png/jpg/jpeg/webp/gif/bmp/tiff, a page
// number that is not whole, a name that is not one path component, a write
// error) is logged and skipped. Throws common::TypeError when "images_base64"
// is needed and is not a map.
PageImages save_page_images(const Value &page, const Value &page_num, const std::string &doc_name,
                            const std::string &extract_dir);

// Rewrites the references of the mapping: in the HTML the exact forms, in the
// markdown (and a block's text) the exact and the imgs/ folder forms.
std::string rewrite_html(std::string text, const PageImages &images);
std::string rewrite_markdown(std::string text, const PageImages &images);

// "=\"\"" then "\"\"" become one double quote, each in one pass.
std::string collapse_quotes(std::string html);

}  // namespace docmill::ocr
