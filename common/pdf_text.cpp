/*
 * Loads a PDF from memory with poppler and returns the text of its pages. page_texts() silences
 * poppler first, refuses files it cannot open, then passes each page to page_text(), which evens
 * out the line ends.
 */
#include "common/pdf_text.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/errors.hpp"

namespace common::pdf {

namespace {

void silence_poppler() {
    static std::once_flag once;
    // The error function is global to the process, so it is set once even when several threads
    // arrive together.
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string &, void *) {}, nullptr); });
}

std::string page_text(const poppler::page &page) {
    // An empty rectangle selects the whole page.
    poppler::byte_array utf8 = page.text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        char c = utf8[i];
        if (c == '\r') {
            out += '\n';
            // "\r\n" counts as one line end: "a\r\nb\rc" gives "a\nb\nc".
            if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\f')) out.pop_back();
    return out;
}

}  // namespace

std::vector<std::string> page_texts(std::string_view pdf_bytes) {
    silence_poppler();
    // poppler reads the buffer in place; it needs a mutable pointer but does not write.
    if (pdf_bytes.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("PDF file too large");
    // Declared before doc so that it is destroyed after it.
    std::string data(pdf_bytes);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
    if (!doc) throw ValueError("not a readable PDF file");
    if (doc->is_locked()) throw ValueError("the PDF file is locked with a password");
    std::vector<std::string> pages;
    const int count = doc->pages();
    pages.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be created still takes its slot, so indexes match page numbers.
        pages.push_back(page ? page_text(*page) : std::string());
    }
    return pages;
}

}  // namespace common::pdf
