#include "tools/hwp5txt/hwp_text.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/text.hpp"
#include "common/xml_names.hpp"
#include "common/xml_reader.hpp"
#include "common/zip_reader.hpp"

namespace hwp5txt {

namespace {

using common::ValueError;

constexpr uint32_t kFlagCompressed = 1u << 0;
constexpr uint32_t kFlagPassword = 1u << 1;
constexpr uint32_t kFlagDistribution = 1u << 2;
constexpr uint32_t kTagParaText = 67;
constexpr uint32_t kTagCtrlHeader = 71;
constexpr uint32_t kTagEqEdit = 88;
// Control ids are four letters, the first in the high byte.
constexpr uint32_t kCtrlEquation = uint32_t{'e'} << 24 | uint32_t{'q'} << 16 | uint32_t{'e'} << 8 | 'd';
// Where an equation stands in a paragraph's text until its script is known:
// control characters never reach the text otherwise.
constexpr char kEquationMark = '\x01';

// Quotation marks some documents store as private-use characters of the
// supplementary plane; no public table names them, so they read as the plain marks.
uint32_t plain_quote(uint32_t c) {
    switch (c) {
        case 0xF0850:
        case 0xF0851:
            return '\'';
        case 0xF0852:
        case 0xF0853:
            return '"';
        default:
            return c;
    }
}

uint32_t u32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

using common::text::append_utf8;

// Raw deflate, stopped as soon as the output passes `cap`.
std::string inflate_raw(std::string_view in, size_t cap) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw ValueError("cannot start inflating");
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            throw ValueError("section is not valid compressed data");
        }
        size_t got = sizeof buf - z.avail_out;
        if (out.size() + got > cap) {
            inflateEnd(&z);
            throw ValueError("section inflates past the size limit");
        }
        out.append(buf, got);
        if (rc == Z_OK && got == 0 && z.avail_in == 0) {
            inflateEnd(&z);
            throw ValueError("section's compressed data is truncated");
        }
    }
    inflateEnd(&z);
    return out;
}

bool is_extended_or_inline(uint16_t c) {
    switch (c) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 11:
        case 12:
        case 14:
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
            return true;
        default:
            return false;
    }
}

// The same marks in UTF-8 text (HWPX sections): U+F0850-U+F0853 are
// F3 B0 A1 90-93.
std::string plain_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xF3\xB0\xA1") == 0 && i + 3 < text.size()) {
            auto last = static_cast<unsigned char>(text[i + 3]);
            if (last >= 0x90 && last <= 0x93) {
                append_utf8(out, plain_quote(0xF0850u + (last - 0x90u)));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A paragraph's text record: UTF-16LE with controls inline. A control of the
// inline or extended kind spans eight code units and carries no text (a tab
// is the one that reads as a character); an equation leaves a mark that its
// script replaces later, counted in `equations`.
std::string paragraph_text(std::string_view rec, size_t &equations) {
    std::string out;
    const size_t n = rec.size() / 2;
    auto unit = [&](size_t i) {
        return static_cast<uint16_t>(static_cast<unsigned char>(rec[2 * i]) | static_cast<unsigned char>(rec[2 * i + 1])
                                                                                  << 8);
    };
    for (size_t i = 0; i < n;) {
        uint16_t c = unit(i);
        if (c < 32) {
            if (is_extended_or_inline(c)) {
                if (c == 9) out += '\t';
                if (c == 11 && i + 2 < n && (unit(i + 1) | uint32_t{unit(i + 2)} << 16) == kCtrlEquation) {
                    out += kEquationMark;
                    ++equations;
                }
                i += 8;
                continue;
            }
            if (c == 10)
                out += '\n';
            else if (c == 24)
                out += '-';
            else if (c == 30 || c == 31)
                out += ' ';
            ++i;
            continue;
        }
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            append_utf8(out, plain_quote(0x10000 + ((c - 0xD800u) << 10) + (unit(i + 1) - 0xDC00u)));
            i += 2;
            continue;
        }
        append_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
        ++i;
    }
    return out;
}

// An equation's script (EQEDIT record: properties, then the script's length
// and UTF-16LE units); empty when the record is too short to hold it.
std::string equation_script(std::string_view rec) {
    if (rec.size() < 6) return {};
    size_t len = static_cast<unsigned char>(rec[4]) | static_cast<size_t>(static_cast<unsigned char>(rec[5])) << 8;
    if (6 + 2 * len > rec.size()) return {};
    size_t none = 0;
    std::string script = paragraph_text(rec.substr(6, 2 * len), none);
    std::string out;
    for (char c : script)
        if (c != kEquationMark) out += c == '\n' ? ' ' : c;
    return std::string(common::text::strip(out));
}

// The marks replaced by their scripts in order, each set apart by a blank
// from the words beside it; a mark without a script becomes one blank.
std::string fill_equations(const std::string &text, const std::vector<std::string> &scripts) {
    std::string out;
    size_t k = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != kEquationMark) {
            out += text[i];
            continue;
        }
        const std::string &script = k < scripts.size() ? scripts[k] : std::string();
        ++k;
        if (!out.empty() && !std::isspace(static_cast<unsigned char>(out.back()))) out += ' ';
        out += script;
        if (!script.empty() && i + 1 < text.size() && !std::isspace(static_cast<unsigned char>(text[i + 1])) &&
            text[i + 1] != kEquationMark)
            out += ' ';
    }
    return out;
}

// A section's paragraphs. An equation's script comes in records after its
// paragraph's text (a table's cells may come between): its control header
// sits at the level of the paragraph's text record, so each level keeps the
// marks of its open paragraph still waiting for their scripts.
void section_text(std::string_view data, std::string &out) {
    std::string text;
    std::vector<std::string> scripts;          // by mark, in text order
    std::vector<std::vector<size_t>> waiting;  // per level: marks of the open paragraph
    std::optional<size_t> current;             // the mark the next EQEDIT fills
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) throw ValueError("record header is cut off");
        uint32_t head = u32(data, at);
        at += 4;
        uint32_t tag = head & 0x3FF;
        size_t level = head >> 10 & 0x3FF;
        size_t size = head >> 20;
        if (size == 0xFFF) {
            if (data.size() - at < 4) throw ValueError("record header is cut off");
            size = u32(data, at);
            at += 4;
        }
        if (size > data.size() - at) throw ValueError("record runs past the end of its section");
        std::string_view rec = data.substr(at, size);
        if (tag == kTagParaText) {
            size_t first = scripts.size(), count = 0;
            std::string line = paragraph_text(rec, count);
            scripts.resize(first + count);
            if (waiting.size() <= level) waiting.resize(level + 1);
            waiting[level].clear();
            for (size_t i = 0; i < count; ++i) waiting[level].push_back(first + i);
            if (!line.empty()) {
                text += line;
                text += '\n';
            }
        } else if (tag == kTagCtrlHeader) {
            current.reset();
            if (size >= 4 && u32(rec, 0) == kCtrlEquation && level < waiting.size() && !waiting[level].empty()) {
                current = waiting[level].front();
                waiting[level].erase(waiting[level].begin());
            }
        } else if (tag == kTagEqEdit && current) {
            scripts[*current] = equation_script(rec);
            current.reset();
        }
        at += size;
    }
    out += fill_equations(text, scripts);
}

// Section streams in numeric order: "Section10" after "Section9".
std::vector<std::pair<unsigned long, std::string>> numbered(const std::vector<std::string> &names,
                                                            std::string_view prefix, std::string_view suffix) {
    std::vector<std::pair<unsigned long, std::string>> out;
    for (const auto &name : names) {
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        out.emplace_back(std::stoul(std::string(digits)), name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void hwpx_section(const pugi::xml_document &doc, std::string &out) {
    struct Walker : pugi::xml_tree_walker {
        std::string &out;
        std::string line;
        explicit Walker(std::string &o) : out(o) {}
        void flush() {
            if (!line.empty()) {
                out += line;
                out += '\n';
                line.clear();
            }
        }
        bool for_each(pugi::xml_node &node) override {
            if (node.type() == pugi::node_element) {
                auto name = common::xml::local_name(node);
                if (name == "p") {
                    flush();
                } else if (name == "script" && common::xml::local_name(node.parent()) == "equation") {
                    // An equation keeps its script where it stands, set apart by blanks.
                    std::string script(common::text::strip(node.child_value()));
                    if (!line.empty() && !std::isspace(static_cast<unsigned char>(line.back()))) line += ' ';
                    line += script.empty() ? "" : script + " ";
                } else if (common::xml::local_name(node.parent()) == "t") {
                    if (name == "tab")
                        line += '\t';
                    else if (name == "lineBreak")
                        line += '\n';
                }
            } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
                       common::xml::local_name(node.parent()) == "t") {
                line += plain_quotes(node.value());
            }
            return true;
        }
    } walker(out);
    const_cast<pugi::xml_document &>(doc).traverse(walker);
    walker.flush();
}

// Document-security products wrap a document in a container of their own,
// which names itself near its start; such a file is no compound file at all.
std::optional<std::string> drm_container(std::string_view head) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char *, const char *> MARKERS[] = {
        {"fasoo", "Fasoo DRM"},
        {"scdsa", "SoftCamp DRM"},
        {"markany", "MarkAny DRM"},
        {"document safer", "DRM"},
        {"drmone", "DRM"},
        {"<drm", "DRM"},
        {"drm", "DRM"},
    };
    for (const auto &[marker, name] : MARKERS)
        if (lower.find(marker) != std::string::npos) return std::string(name);
    return std::nullopt;
}

}  // namespace

std::string hwp_text(const std::string &path, Limits limits) {
    common::ole2::Reader file(path);
    if (!file.has("FileHeader")) throw ValueError("not an HWP document: no file header");
    std::string header = file.read("FileHeader");
    if (header.size() < 40 || header.compare(0, 17, "HWP Document File") != 0)
        throw ValueError("not an HWP document: bad signature");
    uint32_t version = u32(header, 32);
    uint32_t flags = u32(header, 36);
    if (version >> 24 != 5) throw ValueError("unsupported HWP version");
    if (flags & kFlagPassword) throw ValueError("the document is protected by a password");
    if (flags & kFlagDistribution) throw ValueError("distribution documents are encrypted and cannot be read");
    auto sections = numbered(file.names(), "BodyText/Section", "");
    if (sections.empty()) throw ValueError("the document has no body text");
    std::string out;
    size_t total = 0;
    for (const auto &[n, name] : sections) {
        std::string raw = file.read(name);
        std::string data = flags & kFlagCompressed ? inflate_raw(raw, limits.max_section_bytes) : std::move(raw);
        if (data.size() > limits.max_section_bytes || (total += data.size()) > limits.max_total_bytes)
            throw ValueError("sections exceed the size limit");
        section_text(data, out);
    }
    return out;
}

std::string hwpx_text(const std::string &path, Limits limits) {
    common::zip::Reader zip(path, common::zip::Limits{.max_entries = 20000,
                                                      .max_entry_bytes = limits.max_section_bytes,
                                                      .max_total_bytes = limits.max_total_bytes});
    auto sections = numbered(zip.names(), "Contents/section", ".xml");
    if (sections.empty()) throw ValueError("the document has no sections");
    std::string out;
    for (const auto &[n, name] : sections) {
        std::string xml = zip.read(name);
        // An entity that a DOCTYPE would define is never expanded: a section
        // that uses one (an entity bomb, say) is refused, not read as literal text.
        common::xml::check_characters_and_references(xml);
        hwpx_section(common::xml::parse(xml), out);
    }
    return out;
}

std::string document_text(const std::string &path, Limits limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::OSError("cannot open " + path);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    if (head.compare(0, 4, std::string_view("PK\x03\x04", 4)) == 0) return hwpx_text(path, limits);
    if (head.compare(0, 4, std::string_view("\xD0\xCF\x11\xE0", 4)) != 0)
        if (auto drm = drm_container(head))
            throw ValueError("DRM-protected document (" + *drm + " container, not an HWP file)");
    return hwp_text(path, limits);
}

}  // namespace hwp5txt
