#include "plugins/rag/docmill/processor/extract/legacy_loaders.hpp"

#include <cstdint>
#include <optional>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"

namespace docmill::extract {

namespace {

// Record types of the slide-deck stream and of the drawings inside it.
constexpr uint16_t RT_SLIDE = 0x03EE;
constexpr uint16_t RT_SLIDE_LIST_WITH_TEXT = 0x0FF0;
constexpr uint16_t RT_SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t RT_TEXT_CHARS_ATOM = 0x0FA0;
constexpr uint16_t RT_TEXT_BYTES_ATOM = 0x0FA8;
constexpr int MAX_DEPTH = 32;

struct Header {
    bool container = false;
    uint16_t instance = 0;
    uint16_t type = 0;
    uint32_t length = 0;
};

uint16_t u16(std::string_view s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}
uint32_t u32(std::string_view s, size_t at) { return u16(s, at) | static_cast<uint32_t>(u16(s, at + 2)) << 16; }

void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Paragraph ends (CR) and soft breaks (VT) become line feeds; a lone surrogate
// becomes U+FFFD.
std::string text_chars(std::string_view body) {
    std::string out;
    for (size_t i = 0; i + 1 < body.size(); i += 2) {
        uint32_t u = u16(body, i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < body.size()) {
            uint32_t low = u16(body, i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
        if (u == 0x0D || u == 0x0B) u = '\n';
        append_utf8(out, u);
    }
    return out;
}

std::string text_bytes(std::string_view body) {
    std::string out = common::codecs::decode(body, "latin-1");
    for (auto &c : out)
        if (c == '\r' || c == '\v') c = '\n';
    return out;
}

bool read_header(std::string_view s, size_t at, size_t end, Header &h) {
    if (at + 8 > end) return false;
    uint16_t ver_instance = u16(s, at);
    h.container = (ver_instance & 0x0F) == 0x0F;
    h.instance = ver_instance >> 4;
    h.type = u16(s, at + 2);
    h.length = u32(s, at + 4);
    if (h.length > end - at - 8) throw common::ValueError("damaged slide deck: a record runs past its container");
    return true;
}

// Every text atom below [begin, end), in stream order.
void collect_text(std::string_view s, size_t begin, size_t end, int depth, std::vector<std::string> &out) {
    if (depth > MAX_DEPTH) throw common::ValueError("damaged slide deck: records nested too deeply");
    Header h;
    for (size_t at = begin; read_header(s, at, end, h); at += 8 + h.length) {
        std::string_view body = s.substr(at + 8, h.length);
        if (h.container)
            collect_text(s, at + 8, at + 8 + h.length, depth + 1, out);
        else if (h.type == RT_TEXT_CHARS_ATOM)
            out.push_back(text_chars(body));
        else if (h.type == RT_TEXT_BYTES_ATOM)
            out.push_back(text_bytes(body));
    }
}

std::string joined_paragraphs(const std::vector<std::string> &texts) {
    std::vector<std::string> kept;
    for (const auto &t : texts) {
        std::string_view trimmed = common::text::rstrip(t);
        if (!trimmed.empty()) kept.emplace_back(trimmed);
    }
    return common::text::join(kept, "\n");
}

// The outline text kept beside the slides (decks written by the presentation
// program itself): one group per slide, opened by a SlidePersistAtom.
void slide_list_text(std::string_view s, size_t begin, size_t end, int depth, std::vector<std::string> &slides) {
    if (depth > MAX_DEPTH) throw common::ValueError("damaged slide deck: records nested too deeply");
    Header h;
    for (size_t at = begin; read_header(s, at, end, h); at += 8 + h.length) {
        if (h.type == RT_SLIDE_LIST_WITH_TEXT && h.container && h.instance == 0) {
            std::vector<std::vector<std::string>> groups;
            Header a;
            for (size_t in = at + 8; read_header(s, in, at + 8 + h.length, a); in += 8 + a.length) {
                std::string_view body = s.substr(in + 8, a.length);
                if (a.type == RT_SLIDE_PERSIST_ATOM) groups.emplace_back();
                if (groups.empty()) continue;
                if (a.type == RT_TEXT_CHARS_ATOM) groups.back().push_back(text_chars(body));
                if (a.type == RT_TEXT_BYTES_ATOM) groups.back().push_back(text_bytes(body));
            }
            for (const auto &g : groups) slides.push_back(joined_paragraphs(g));
        } else if (h.container && h.type != RT_SLIDE) {
            slide_list_text(s, at + 8, at + 8 + h.length, depth + 1, slides);
        }
    }
}

// catppt's pages (form feed ends each), trailing blank pages dropped.
std::vector<std::string> catppt_pages(const std::string &path, const CatpptOptions &options) {
    common::process::Options run_options;
    run_options.timeout = options.timeout;
    run_options.max_output_bytes = size_t{64} << 20;
    // An absolute path can never be taken for an option.
    auto result = common::process::run({options.program, "-d", "utf-8", common::paths::abspath(path)}, run_options);
    if (result.exit_status != 0)
        throw common::RuntimeError("catppt failed with status " + std::to_string(result.exit_status) + ": " +
                                   std::string(common::text::strip(
                                       common::codecs::decode(result.err, "utf-8", common::codecs::Errors::REPLACE))));
    std::string text = common::process::text_output(result.out);
    std::vector<std::string> pages;
    for (auto &page : common::text::split(text, "\f")) pages.emplace_back(common::text::strip(page));
    while (!pages.empty() && pages.back().empty()) pages.pop_back();
    return pages;
}

}  // namespace

std::vector<std::string> ppt_slide_texts(std::string_view stream) {
    std::vector<std::string> slides;
    Header h;
    for (size_t at = 0; read_header(stream, at, stream.size(), h); at += 8 + h.length) {
        if (h.type != RT_SLIDE || !h.container) continue;
        std::vector<std::string> texts;
        collect_text(stream, at + 8, at + 8 + h.length, 1, texts);
        slides.push_back(joined_paragraphs(texts));
    }
    // Placeholder text of decks written by the presentation program lives in
    // the outline list, other text in the slides' drawings: take both when
    // they pair up slide for slide.
    std::vector<std::string> outline;
    slide_list_text(stream, 0, stream.size(), 0, outline);
    if (outline.size() == slides.size()) {
        for (size_t i = 0; i < slides.size(); ++i)
            slides[i] = joined_paragraphs({std::move(outline[i]), std::move(slides[i])});
        return slides;
    }
    bool any_text = false;
    for (const auto &t : slides) any_text = any_text || !t.empty();
    if (!any_text && !outline.empty()) return outline;
    return slides;
}

std::vector<LoadedDocument> load_ppt_file(const std::string &path, const CatpptOptions &options) {
    std::vector<std::string> slides;
    std::optional<std::string> damage;
    try {
        common::ole2::Reader ole(path);
        if (!ole.has("PowerPoint Document")) throw common::ValueError("not a PowerPoint deck: " + path);
        slides = ppt_slide_texts(ole.read("PowerPoint Document"));
    } catch (const common::ValueError &e) {
        damage = e.what();
    }
    bool any_text = false;
    for (const auto &t : slides) any_text = any_text || !t.empty();
    if (!any_text) {
        auto pages = catppt_pages(path, options);
        if (!pages.empty() || !damage)
            slides = std::move(pages);
        else
            throw common::ValueError(*damage);
    }
    std::vector<LoadedDocument> out;
    for (auto &text : slides) out.push_back({std::move(text)});
    return out;
}

std::vector<LoadedDocument> load_xls_file(const std::string &path) {
    std::vector<LoadedDocument> out;
    for (auto &text : workbook_texts(read_xls_workbook(path))) out.push_back({std::move(text)});
    return out;
}

}  // namespace docmill::extract
