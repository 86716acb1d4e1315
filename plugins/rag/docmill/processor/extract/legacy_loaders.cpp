#include "plugins/rag/docmill/processor/extract/legacy_loaders.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/read_limits.hpp"
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::extract {

namespace {

// Record types of the slide-deck stream and of the drawings inside it.
constexpr uint16_t RT_SLIDE = 0x03EE;
constexpr uint16_t RT_SLIDE_LIST_WITH_TEXT = 0x0FF0;
constexpr uint16_t RT_SLIDE_PERSIST_ATOM = 0x03F3;
constexpr uint16_t RT_TEXT_CHARS_ATOM = 0x0FA0;
constexpr uint16_t RT_TEXT_BYTES_ATOM = 0x0FA8;
constexpr uint16_t RT_USER_EDIT_ATOM = 0x0FF5;
constexpr uint16_t RT_PERSIST_DIRECTORY_ATOM = 0x1772;
constexpr uint16_t RT_PLACEHOLDER_ATOM = 0x0BC3;
constexpr uint16_t RT_SHAPE_CONTAINER = 0xF004;
constexpr uint16_t RT_CURRENT_USER_ATOM = 0x0FF6;
// Placement ids 1-10 are the master's own placeholders (title, body, date,
// footer...): their text is the prompt a new slide shows, not slide text.
constexpr uint8_t PT_MASTER_FIRST = 0x01;
constexpr uint8_t PT_MASTER_LAST = 0x0A;
constexpr uint32_t CURRENT_USER_ENCRYPTED = 0xF3D1C4DF;
constexpr size_t MAX_EDITS = 4096;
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

struct EncryptedDeck {};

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

// Whether a shape is one of a master's placeholders (its PlaceholderAtom,
// somewhere in the shape's client data, names a master placement).
bool is_master_placeholder(std::string_view s, size_t begin, size_t end, int depth) {
    if (depth > MAX_DEPTH) throw common::ValueError("damaged slide deck: records nested too deeply");
    Header h;
    for (size_t at = begin; read_header(s, at, end, h); at += 8 + h.length) {
        if (h.container && is_master_placeholder(s, at + 8, at + 8 + h.length, depth + 1)) return true;
        if (!h.container && h.type == RT_PLACEHOLDER_ATOM && h.length >= 5) {
            auto placement = static_cast<uint8_t>(s[at + 8 + 4]);
            if (placement >= PT_MASTER_FIRST && placement <= PT_MASTER_LAST) return true;
        }
    }
    return false;
}

// Every text atom below [begin, end), in stream order; a master placeholder's
// prompt is left out.
void collect_text(std::string_view s, size_t begin, size_t end, int depth, std::vector<std::string> &out) {
    if (depth > MAX_DEPTH) throw common::ValueError("damaged slide deck: records nested too deeply");
    Header h;
    for (size_t at = begin; read_header(s, at, end, h); at += 8 + h.length) {
        std::string_view body = s.substr(at + 8, h.length);
        if (h.container && h.type == RT_SHAPE_CONTAINER && is_master_placeholder(s, at + 8, at + 8 + h.length, depth))
            continue;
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
// program itself): one group per slide, opened by a SlidePersistAtom that
// names the slide's persist id. The last list in the stream is the newest.
struct OutlineSlide {
    uint32_t persist_ref = 0;
    std::vector<std::string> texts;
};

void slide_list_text(std::string_view s, size_t begin, size_t end, int depth, std::vector<OutlineSlide> &slides) {
    if (depth > MAX_DEPTH) throw common::ValueError("damaged slide deck: records nested too deeply");
    Header h;
    for (size_t at = begin; read_header(s, at, end, h); at += 8 + h.length) {
        if (h.type == RT_SLIDE_LIST_WITH_TEXT && h.container && h.instance == 0) {
            std::vector<OutlineSlide> groups;
            Header a;
            for (size_t in = at + 8; read_header(s, in, at + 8 + h.length, a); in += 8 + a.length) {
                std::string_view body = s.substr(in + 8, a.length);
                if (a.type == RT_SLIDE_PERSIST_ATOM) {
                    if (a.length < 4) throw common::ValueError("damaged slide deck: short slide persist record");
                    groups.push_back(OutlineSlide{u32(body, 0), {}});
                }
                if (groups.empty()) continue;
                if (a.type == RT_TEXT_CHARS_ATOM) groups.back().texts.push_back(text_chars(body));
                if (a.type == RT_TEXT_BYTES_ATOM) groups.back().texts.push_back(text_bytes(body));
            }
            slides = std::move(groups);
        } else if (h.container && h.type != RT_SLIDE) {
            slide_list_text(s, at + 8, at + 8 + h.length, depth + 1, slides);
        }
    }
}

// Persist ids to stream offsets: the persist directories of the edits, newest
// first from the current edit (an id's newest place wins); without a usable
// current edit, every directory in stream order, later ones winning.
std::map<uint32_t, uint32_t> persist_offsets(std::string_view s, std::optional<uint32_t> current_edit) {
    std::map<uint32_t, uint32_t> out;
    auto apply = [&](size_t at, bool newest_first) {
        Header h;
        if (at >= s.size() || !read_header(s, at, s.size(), h) || h.type != RT_PERSIST_DIRECTORY_ATOM) return false;
        size_t p = at + 8, end = at + 8 + h.length;
        while (p + 4 <= end) {
            uint32_t entry = u32(s, p);
            p += 4;
            uint32_t first = entry & 0xFFFFF, count = entry >> 20;
            if (p + size_t{count} * 4 > end) throw common::ValueError("damaged slide deck: persist directory overrun");
            for (uint32_t i = 0; i < count; ++i, p += 4) {
                if (newest_first)
                    out.try_emplace(first + i, u32(s, p));
                else
                    out[first + i] = u32(s, p);
            }
        }
        return true;
    };
    if (current_edit) {
        std::set<uint32_t> seen;
        for (uint32_t edit = *current_edit; edit != 0 && seen.size() < MAX_EDITS && seen.insert(edit).second;) {
            Header h;
            if (edit >= s.size() || !read_header(s, edit, s.size(), h) || h.type != RT_USER_EDIT_ATOM ||
                h.length < 0x1C || !apply(u32(s, edit + 8 + 12), true)) {
                out.clear();
                break;
            }
            edit = u32(s, edit + 8 + 8);
        }
        if (!out.empty()) return out;
    }
    Header h;
    for (size_t at = 0; read_header(s, at, s.size(), h); at += 8 + h.length)
        if (h.type == RT_PERSIST_DIRECTORY_ATOM) apply(at, false);
    return out;
}

// The drawing text of the slide container at `offset`; nothing when no slide is there.
std::optional<std::string> slide_at(std::string_view s, uint32_t offset) {
    Header h;
    if (offset >= s.size() || !read_header(s, offset, s.size(), h) || h.type != RT_SLIDE || !h.container)
        return std::nullopt;
    std::vector<std::string> texts;
    collect_text(s, offset + 8, offset + 8 + h.length, 1, texts);
    return joined_paragraphs(texts);
}

// The size of the file at `path`; 0 when it cannot be looked at (catppt then
// reports that itself).
uint64_t file_size_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// catppt's pages (form feed ends each), trailing blank pages dropped. Over a
// text record whose length field claims more than the deck holds, catppt goes
// on writing the last character it read for every character claimed, so its
// output is bounded by the deck's size: the text up to the bound is kept and
// catppt is ended there.
std::vector<std::string> catppt_pages(const std::string &path, const CatpptOptions &options) {
    const uint64_t deck_bytes = file_size_of(path);
    common::process::Options run_options;
    run_options.timeout = options.timeout;
    run_options.max_output_bytes = fallback_text_limit(deck_bytes);
    run_options.keep_capped_output = true;
    // An absolute path can never be taken for an option.
    auto result = common::process::run({options.program, "-d", "utf-8", common::paths::abspath(path)}, run_options);
    if (result.truncated) {
        logger().warning("catppt wrote more than " + std::to_string(run_options.max_output_bytes) + " bytes for " +
                         path + " (a deck of " + std::to_string(deck_bytes) + " bytes): its text is cut there");
        // A character the cut split in two is left out.
        const size_t bad = common::text::utf8_invalid_at(result.out);
        if (bad != std::string::npos && result.out.size() - bad < 4) result.out.resize(bad);
    } else if (result.exit_status != 0) {
        throw common::RuntimeError("catppt failed with status " + std::to_string(result.exit_status) + ": " +
                                   std::string(common::text::strip(
                                       common::codecs::decode(result.err, "utf-8", common::codecs::Errors::REPLACE))));
    }
    std::string text = common::process::text_output(result.out);
    std::vector<std::string> pages;
    for (auto &page : common::text::split(text, "\f")) pages.emplace_back(common::text::strip(page));
    while (!pages.empty() && pages.back().empty()) pages.pop_back();
    return pages;
}

// The deck's damage as its one log line names it, with the file:
// "damaged slide deck: <path> (<what>)".
std::string damage_line(const std::string &path, std::string_view what) {
    constexpr std::string_view DAMAGED = "damaged slide deck: ";
    if (what.find(path) != std::string_view::npos) return std::string(what);
    if (what.starts_with(DAMAGED)) what.remove_prefix(DAMAGED.size());
    return std::string(DAMAGED) + path + " (" + std::string(what) + ")";
}

}  // namespace

std::vector<std::string> ppt_slide_texts(std::string_view stream, std::optional<uint32_t> current_edit) {
    // Decks written by the presentation program list their slides in the
    // outline, each by persist id: the slide's own drawing is found through
    // the persist directory, so a master stored as one more slide record, or
    // an older copy of a slide left by an incremental save, is never taken
    // for a slide.
    std::vector<OutlineSlide> outline;
    slide_list_text(stream, 0, stream.size(), 0, outline);
    if (!outline.empty()) {
        const auto offsets = persist_offsets(stream, current_edit);
        std::vector<std::string> slides;
        for (auto &entry : outline) {
            std::vector<std::string> parts{joined_paragraphs(entry.texts)};
            auto it = offsets.find(entry.persist_ref);
            if (it != offsets.end())
                if (auto drawn = slide_at(stream, it->second)) parts.push_back(std::move(*drawn));
            slides.push_back(joined_paragraphs(parts));
        }
        return slides;
    }
    // Without an outline: every slide record in stream order.
    std::vector<std::string> slides;
    Header h;
    for (size_t at = 0; read_header(stream, at, stream.size(), h); at += 8 + h.length) {
        if (h.type != RT_SLIDE || !h.container) continue;
        std::vector<std::string> texts;
        collect_text(stream, at + 8, at + 8 + h.length, 1, texts);
        slides.push_back(joined_paragraphs(texts));
    }
    return slides;
}

std::vector<LoadedDocument> load_ppt_file(const std::string &path, const CatpptOptions &options) {
    std::vector<std::string> slides;
    std::optional<std::string> damage;
    try {
        common::ole2::Reader ole(path);
        std::optional<uint32_t> current_edit;
        if (ole.has("Current User")) {
            // The current-user record tells an encrypted deck and where the newest edit is.
            std::string user = ole.read("Current User");
            if (user.size() >= 20 && u16(user, 2) == RT_CURRENT_USER_ATOM) {
                if (u32(user, 12) == CURRENT_USER_ENCRYPTED) throw EncryptedDeck();
                current_edit = u32(user, 16);
            }
        }
        if (ole.has("EncryptedSummary")) throw EncryptedDeck();
        if (!ole.has("PowerPoint Document")) throw common::ValueError("not a PowerPoint deck: " + path);
        const std::string stream = ole.read("PowerPoint Document");
        // Not even one record: nothing to read, which is damage, not an empty deck.
        if (stream.size() < 8)
            throw common::ValueError(stream.empty() ? "its \"PowerPoint Document\" stream is empty"
                                                    : "its \"PowerPoint Document\" stream is shorter than a record");
        slides = ppt_slide_texts(stream, current_edit);
    } catch (const EncryptedDeck &) {
        throw common::ValueError("encrypted slide deck: " + path + " (a password protects it)");
    } catch (const common::ValueError &e) {
        damage = damage_line(path, e.what());
    }
    bool any_text = false;
    for (const auto &t : slides) any_text = any_text || !t.empty();
    if (!any_text) {
        auto pages = catppt_pages(path, options);
        if (pages.empty() && damage) throw common::ValueError(*damage);
        // The deck's text now comes from catppt; the damage it was taken for is still said.
        if (damage) logger().warning(*damage);
        slides = std::move(pages);
    }
    std::vector<LoadedDocument> out;
    for (auto &text : slides) out.push_back({std::move(text)});
    return out;
}

std::vector<LoadedDocument> load_xls_file(const std::string &path) {
    std::vector<LoadedDocument> out;
    for (auto &text : workbook_texts(read_xls_workbook(path, workbook_limits_from_settings())))
        out.push_back({std::move(text)});
    return out;
}

}  // namespace docmill::extract
