#include "tools/hwp5txt/hwp_text.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/ole2_reader.hpp"
#include "common/text.hpp"
#include "common/xml_reader.hpp"
#include "common/zip_reader.hpp"

namespace hwp5txt {

namespace {

using common::ValueError;

constexpr uint32_t kFlagCompressed = 1u << 0;
constexpr uint32_t kFlagPassword = 1u << 1;
constexpr uint32_t kFlagDistribution = 1u << 2;
constexpr uint32_t kTagParaText = 67;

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

// A paragraph's text record: UTF-16LE with controls inline. A control of the
// inline or extended kind spans eight code units and carries no text (a tab
// is the one that reads as a character).
std::string paragraph_text(std::string_view rec) {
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
            append_utf8(out, 0x10000 + ((c - 0xD800u) << 10) + (unit(i + 1) - 0xDC00u));
            i += 2;
            continue;
        }
        append_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
        ++i;
    }
    return out;
}

void section_text(std::string_view data, std::string &out) {
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) throw ValueError("record header is cut off");
        uint32_t head = u32(data, at);
        at += 4;
        uint32_t tag = head & 0x3FF;
        size_t size = head >> 20;
        if (size == 0xFFF) {
            if (data.size() - at < 4) throw ValueError("record header is cut off");
            size = u32(data, at);
            at += 4;
        }
        if (size > data.size() - at) throw ValueError("record runs past the end of its section");
        if (tag == kTagParaText) {
            std::string line = paragraph_text(data.substr(at, size));
            if (!line.empty()) {
                out += line;
                out += '\n';
            }
        }
        at += size;
    }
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
                } else if (common::xml::local_name(node.parent()) == "t") {
                    if (name == "tab")
                        line += '\t';
                    else if (name == "lineBreak")
                        line += '\n';
                }
            } else if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
                       common::xml::local_name(node.parent()) == "t") {
                line += node.value();
            }
            return true;
        }
    } walker(out);
    const_cast<pugi::xml_document &>(doc).traverse(walker);
    walker.flush();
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
    for (const auto &[n, name] : sections) hwpx_section(common::xml::parse(zip.read(name)), out);
    return out;
}

std::string document_text(const std::string &path, Limits limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw common::OSError("cannot open " + path);
    char magic[4] = {};
    in.read(magic, sizeof magic);
    if (in.gcount() == 4 && std::string_view(magic, 4) == std::string_view("PK\x03\x04", 4))
        return hwpx_text(path, limits);
    return hwp_text(path, limits);
}

}  // namespace hwp5txt
