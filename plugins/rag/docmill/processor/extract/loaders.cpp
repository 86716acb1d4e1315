/*
 * Turns text files, Word documents, slide decks and workbooks into lists of LoadedDocument: one
 * for a whole text or Word file, one per slide of a packaged deck, one per text of a workbook.
 * Text files are read whole and then decoded, while the XML packages go through the zip and XML
 * readers, with paragraphs_text flattening Word and slide markup alike. The deck and workbook
 * loaders first test for an OLE2 file and hand it to the binary loaders. Nothing is kept between
 * calls, and failures leave as exceptions.
 */
#include "plugins/rag/docmill/processor/extract/loaders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"
#include "common/xml_reader.hpp"
#include "common/zip_reader.hpp"
#include "plugins/rag/docmill/processor/extract/legacy_loaders.hpp"
#include "plugins/rag/docmill/processor/extract/read_limits.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"
#include "plugins/rag/docmill/processor/extract/workbook_reader.hpp"

namespace docmill::extract {

namespace {

// Text-mode decoding as Python's open(path, encoding=...).read() does it.
std::string decode_text_mode(const std::string &bytes, const std::string &encoding) {
    std::string text = common::codecs::decode(bytes, encoding);
    // Line ends are translated after decoding, so a 0x0D byte that is half of a wider character is
    // not taken for a line end.
    if (text.find('\r') != std::string::npos) text = common::text::universal_newlines(text);
    return text;
}

// Depth-first walk with enter and leave events; `enter` returns false to skip
// the node's children. Iterative, so deep input does not deepen the stack.
void walk(const pugi::xml_node &root, const std::function<bool(const pugi::xml_node &)> &enter,
          const std::function<void(const pugi::xml_node &)> &leave) {
    // The root itself gets neither event, and an empty root ends the walk at once.
    pugi::xml_node node = root.first_child();
    while (node) {
        if (enter(node) && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (true) {
            // Skipped and childless nodes get their leave event too, so a visitor that counts in
            // `enter` must count the same nodes in `leave`. The climb leaves each finished parent
            // in turn until one has a next sibling.
            leave(node);
            if (node.next_sibling()) {
                node = node.next_sibling();
                break;
            }
            node = node.parent();
            if (!node || node == root) return;
        }
    }
}

// Paragraph text of WordprocessingML or DrawingML: runs' text, tabs and breaks,
// one line per paragraph. Alternate-content fallbacks repeat their choice's
// text and are skipped.
std::string paragraphs_text(const pugi::xml_node &root) {
    std::vector<std::string> paragraphs;
    std::string current;
    int depth = 0;  // paragraphs open around the walk's position (text boxes nest them)
    walk(
        root,
        [&](const pugi::xml_node &n) {
            // Matching by local name lets one visitor serve both w:p and a:p.
            if (n.type() != pugi::node_element) return false;
            std::string_view name = common::xml::local_name(n);
            if (name == "Fallback") return false;
            if (name == "p") {
                // A paragraph nested in a text box ends the outer text gathered so far.
                if (depth > 0 && !current.empty()) paragraphs.push_back(std::move(current));
                current.clear();
                ++depth;
            } else if (name == "t") {
                // The text is read straight from the element, so its children need no visit.
                current += n.child_value();
                return false;
            } else if (name == "tab") {
                current += '\t';
            } else if (name == "br" || name == "cr") {
                current += '\n';
            }
            return true;
        },
        [&](const pugi::xml_node &n) {
            if (n.type() != pugi::node_element || common::xml::local_name(n) != "p") return;
            // An outermost paragraph is kept even when empty, which preserves blank lines; a
            // nested one only when it has text. An outer paragraph with "A", a text box holding
            // "B", then "C" gives three lines: "A" is pushed when the inner paragraph opens, "B"
            // when it closes, "C" when the outer one closes.
            if (depth == 1 || !current.empty()) paragraphs.push_back(std::move(current));
            current.clear();
            --depth;
        });
    // Catches text that stands after the last paragraph, outside any other.
    if (!current.empty()) paragraphs.push_back(std::move(current));
    return common::text::join(paragraphs, "\n");
}

// Relationship id -> archive member, for the part whose .rels file is `rels_member`.
std::map<std::string, std::string> relationships(common::zip::Reader &zip, const std::string &rels_member,
                                                 const std::string &base_folder) {
    std::map<std::string, std::string> out;
    // A part without a .rels file gives an empty map, so lookups fail quietly instead of throwing.
    if (!zip.has(rels_member)) return out;
    auto doc = common::xml::parse(zip.read(rels_member));
    common::xml::for_each_element(doc, "Relationship", [&](const pugi::xml_node &rel) {
        std::string target = rel.attribute("Target").value();
        if (target.empty()) return;
        // A leading slash means the archive root; other targets are relative to the part's folder.
        // With base "ppt", both "/ppt/slides/slide1.xml" and "slides/slide1.xml" become
        // "ppt/slides/slide1.xml".
        std::string member = target[0] == '/' ? target.substr(1) : common::paths::normpath(base_folder + "/" + target);
        out[rel.attribute("Id").value()] = member;
    });
    return out;
}

// Members named prefix + number + ".xml", in number order.
std::vector<std::string> numbered_members(const common::zip::Reader &zip, const std::string &prefix) {
    std::vector<std::pair<long, std::string>> found;
    for (const auto &name : zip.names()) {
        if (!common::text::starts_with(name, prefix) || !common::text::ends_with(name, ".xml")) continue;
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // At most nine digits keeps std::stol in range even where long has 32 bits. Names with
        // anything but digits between prefix and suffix are passed over.
        if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        found.emplace_back(std::stol(digits), name);
    }
    // Sorting by the number puts slide2 before slide10, which a sort by name would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found) out.push_back(std::move(f.second));
    return out;
}

}  // namespace

std::string read_file_bytes(const std::string &path) {
    ScopedTimer timer(Phase::READ_DECODE);
    common::whole_file::ReadOptions options;
    options.regular_only = true;  // a pipe is refused, and its open does not wait for a writer
    int err = 0;
    auto bytes = common::whole_file::try_read(path, &err, options);
    // ENODEV is how the refusal of a non-regular file is told here, so it needs its own message
    // before the general error below.
    if (!bytes && err == ENODEV) throw common::OSError("not a regular file: " + common::text::repr(path));
    if (!bytes) common::throw_os_error(err, path);
    return std::move(*bytes);
}

std::vector<LoadedDocument> load_text_file(const std::string &path, const std::string &encoding) {
    // Checked before the read, so a file it rejects is never loaded into memory.
    check_text_file_size(path);
    std::string bytes = read_file_bytes(path);
    // Started only after read_file_bytes has closed its own timer, so the two spans of this phase
    // do not overlap.
    ScopedTimer timer(Phase::READ_DECODE);
    return {LoadedDocument{decode_text_mode(bytes, encoding)}};
}

std::vector<LoadedDocument> load_text_file_detecting(const std::string &path, const std::string &encoding) {
    // Stands outside the try, so its exception keeps its type, while read failures are rewrapped
    // as RuntimeError.
    check_text_file_size(path);
    std::string bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const std::exception &e) {
        throw common::RuntimeError("Error loading " + path + ": " + e.what());
    }
    ScopedTimer timer(Phase::READ_DECODE);
    try {
        return {LoadedDocument{decode_text_mode(bytes, encoding)}};
    } catch (const common::UnicodeDecodeError &) {
    }
    auto detected = common::codecs::detect(bytes);
    // Detection runs only once the requested encoding has failed. Guessing that same encoding
    // again would fail the same way, so it is skipped; canonical names keep a different spelling
    // from hiding the match.
    if (detected && detected != common::codecs::canonical_name(encoding)) {
        try {
            return {LoadedDocument{decode_text_mode(bytes, *detected)}};
        } catch (const common::UnicodeDecodeError &) {
        }
    }
    throw common::RuntimeError("Error loading " + path);
}

std::vector<LoadedDocument> load_docx_file(const std::string &path) {
    common::zip::Reader zip(path);
    // Only the main document part is opened, so text held in other parts, such as headers and
    // footnotes, is not returned.
    auto doc = common::xml::parse(zip.read("word/document.xml"));
    return {LoadedDocument{paragraphs_text(doc)}};
}

std::vector<LoadedDocument> load_pptx_file(const std::string &path) {
    // Tested before the zip reader opens the path, since an OLE2 file is no zip archive.
    if (is_ole2_file(path)) return load_ppt_file(path);
    common::zip::Reader zip(path);
    std::vector<std::string> slides;
    if (zip.has("ppt/presentation.xml")) {
        auto rels = relationships(zip, "ppt/_rels/presentation.xml.rels", "ppt");
        auto pres = common::xml::parse(zip.read("ppt/presentation.xml"));
        common::xml::for_each_element(pres, "sldId", [&](const pugi::xml_node &id) {
            // A sldId carries a plain numeric id as well as the prefixed relationship id; only the
            // latter is a key of `rels`. Following this list gives presentation order, which may
            // differ from the member numbers.
            auto it = rels.find(common::xml::prefixed_attribute(id, "id"));
            if (it != rels.end() && zip.has(it->second)) slides.push_back(it->second);
        });
    }
    // Used when the presentation part is absent or none of its entries leads to a member in the
    // archive.
    if (slides.empty()) slides = numbered_members(zip, "ppt/slides/slide");
    std::vector<LoadedDocument> out;
    // A slide without text still yields a document, so positions in the result follow the slide
    // list.
    for (const auto &member : slides) out.push_back({paragraphs_text(common::xml::parse(zip.read(member)))});
    return out;
}

std::vector<LoadedDocument> load_xlsx_file(const std::string &path) {
    if (is_ole2_file(path)) return load_xls_file(path);
    std::vector<LoadedDocument> out;
    for (auto &text : workbook_texts(read_xlsx_workbook(path, workbook_limits_from_settings())))
        out.push_back({std::move(text)});
    return out;
}

}  // namespace docmill::extract
