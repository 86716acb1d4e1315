/*
 * Turns a report file into one plain text string. choose_document_reader only names the reader for
 * a path, and the read functions each take a path and share no state, so they can be called in any
 * order. The PDF and DOCX readers close each page or paragraph with a newline, while the text
 * reader keeps the file's own line structure.
 */
#include "services/report/plancraft/base/document_readers.hpp"

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/pdf_text.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"
#include "common/xml_reader.hpp"
#include "common/zip_reader.hpp"

namespace plancraft {

namespace {

// A run's text as the DOCX reader gives it: text elements, tabs as "\t",
// breaks as "\n"; other run content (drawings, fields) adds nothing.
void append_run_text(const pugi::xml_node &run, std::string &out) {
    // Only direct children are looked at, in document order: "A", a tab, "B" and a break append
    // "A\tB\n".
    for (pugi::xml_node child = run.first_child(); child; child = child.next_sibling()) {
        std::string_view name = common::xml::local_name(child);
        if (name == "t")
            out += child.text().get();
        else if (name == "tab")
            out += '\t';
        else if (name == "br" || name == "cr")
            out += '\n';
    }
}

}  // namespace

std::string read_pdf_text(const std::string &path) {
    std::string text;
    // A page's own text may hold newlines too, so page borders can't be recovered from the result.
    // A file with no pages gives "".
    for (const auto &page : common::pdf::page_texts(common::whole_file::read(path))) {
        text += page;
        text += '\n';
    }
    return text;
}

std::string read_docx_text(const std::string &path) {
    common::zip::Reader archive(path);
    pugi::xml_document doc = common::xml::parse(archive.read("word/document.xml"));
    // A pugi node is a handle into doc, so doc must outlive body and every node reached from it.
    pugi::xml_node body;
    for (pugi::xml_node node = doc.document_element().first_child(); node; node = node.next_sibling())
        if (common::xml::local_name(node) == "body") {
            body = node;
            break;
        }
    if (!body) throw common::ValueError("the document has no body");
    std::string text;
    for (pugi::xml_node para = body.first_child(); para; para = para.next_sibling()) {
        if (common::xml::local_name(para) != "p") continue;
        // Only runs directly under the paragraph count; a run wrapped in another element is
        // skipped.
        for (pugi::xml_node run = para.first_child(); run; run = run.next_sibling())
            if (common::xml::local_name(run) == "r") append_run_text(run, text);
        // Added even when no run gave text, so empty paragraphs stay as blank lines.
        text += '\n';
    }
    return text;
}

std::string read_utf8_text(const std::string &path) {
    std::string bytes = common::whole_file::read(path);
    // The whole file is in memory before decoding, so no multi-byte character is cut at a chunk
    // border.
    return common::text::universal_newlines(common::codecs::decode(bytes, "utf-8"));
}

DocumentReader choose_document_reader(const std::string &path) {
    // Checked before the extension, so a missing file with an unsupported extension is reported as
    // missing.
    if (!common::paths::exists(path)) throw common::NotFoundError("문서 파일을 찾을 수 없습니다: " + path);
    std::string ext = common::text::lower(common::paths::splitext(path).second);
    if (ext == ".pdf") return DocumentReader::pdf;
    if (ext == ".hwp") return DocumentReader::hwp;
    if (ext == ".docx" || ext == ".doc") return DocumentReader::docx;
    if (ext == ".txt") return DocumentReader::text;
    throw common::ValueError("지원하지 않는 파일 형식입니다: " + ext);
}

}  // namespace plancraft
