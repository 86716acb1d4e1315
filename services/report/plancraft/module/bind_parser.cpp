// DocumentParser: the section splitter and the file readers of an existing
// report. Every failure is logged on the parser's logger and raised again.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/section_parser.hpp"

namespace plancraft::bind {

namespace {

// Takes a document through three steps: parse_document picks a reader, the reader's method loads
// the file's text, and parse_text_content splits that text into a dict from header to section
// text. The steps call one another through attributes of self, so an overriding method in a
// subclass takes part. Reading and splitting run without the GIL, and the dict is built once it is
// held again. Messages go to self.logger, which __init__ sets, so that must have run before a
// parse.
constexpr const char *PARSER_CLASS = "DocumentParser";

using common::py_util::require_str;

// Any falsy logger counts as missing, not just None; the parser then uses the logging module's
// logger named by package_name().
void parser_init(py::object self, py::object logger) {
    if (common::py_util::truthy(logger))
        self.attr("logger") = logger;
    else
        self.attr("logger") = common::py_util::import_cached("logging").attr("getLogger")(package_name());
}

// The dict keeps the order of entries(). Should a header occur twice there, the later text would
// replace the earlier one at the first one's position.
py::dict sections_to_dict(const setup::ParsedSections &sections) {
    py::dict out;
    for (const auto &[header, text] : sections.entries()) out[py::str(header)] = py::str(text);
    return out;
}

py::dict parse_text_content(py::object self, py::object content) {
    // Checked ahead of logged_failure, so content of the wrong type raises without the parse
    // failure being logged. The conversion to UTF-8 happens inside it and is covered by the log.
    require_str(content, "content");
    return logged_failure(self, "텍스트 내용 파싱 실패: ", [&] {
        std::string text = common::py_util::utf8_of(content);
        setup::ParsedSections sections = common::py_util::without_gil([&] { return setup::parse_text_content(text); });
        py::dict out = sections_to_dict(sections);
        // Still inside logged_failure: a logger that raises here makes the whole parse fail,
        // although the dict is complete.
        self.attr("logger").attr("debug")("파싱된 섹션 수: " + std::to_string(sections.size()));
        return out;
    });
}

// A line that is no header is an ordinary outcome and gives None. Nothing is logged here, not even
// for an argument of the wrong type.
py::object detect_section_header(py::object self, py::object line) {
    std::string text = require_str(line, "line");
    auto header = setup::detect_section_header(text);
    if (!header) return py::none();
    return py::str(*header);
}

// A reader: the document's text from C++ (GIL released), then the splitter
// through the object, so a double of parse_text_content is honoured.
template <class Read>
py::object read_and_split(py::object self, const std::string &path, const char *prefix, Read read) {
    return logged_failure(self, prefix, [&] {
        // The text arrives as a std::string and becomes a Python str on the next line, after the
        // GIL has been taken back.
        std::string text = common::py_util::without_gil([&] { return read(path); });
        return self.attr("parse_text_content")(py::str(text));
    });
}

py::object parse_pdf(py::object self, py::object file_path) {
    std::string path = require_str(file_path, "file_path");
    return read_and_split(self, path, "PDF 파싱 실패: ", plancraft::read_pdf_text);
}

py::object parse_docx(py::object self, py::object file_path) {
    std::string path = require_str(file_path, "file_path");
    return read_and_split(self, path, "DOCX 파싱 실패: ", plancraft::read_docx_text);
}

py::object parse_text(py::object self, py::object file_path) {
    std::string path = require_str(file_path, "file_path");
    return read_and_split(self, path, "텍스트 파일 파싱 실패: ", plancraft::read_utf8_text);
}

py::object parse_hwp(py::object self, py::object file_path) {
    require_str(file_path, "file_path");
    return logged_failure(self, "HWP 파싱 실패: ", [&]() -> py::object {
        package().attr("HWPDocument")();
        self.attr("logger").attr("warning")("HWP 파싱 기능은 아직 구현 중입니다.");
        return py::dict();
    });
}

// The parser's method of each reader, in the order of plancraft::DocumentReader.
constexpr const char *READER_METHODS[] = {"_parse_pdf", "_parse_hwp", "_parse_docx", "_parse_text"};

py::object parse_document(py::object self, py::object file_path) {
    std::string path = require_str(file_path, "file_path");
    // A failure in the reader's method passes through this wrapper too, so an unreadable PDF is
    // logged first under the PDF prefix and then under this one.
    return logged_failure(self, "문서 파싱 실패: ", [&]() -> py::object {
        plancraft::DocumentReader reader =
            common::py_util::without_gil([&] { return plancraft::choose_document_reader(path); });
        // The enum value is the index into READER_METHODS, so a new reader needs its name at the
        // matching position; index 2, for instance, calls _parse_docx. The original file_path
        // object is passed on, not the copy in path.
        return self.attr(READER_METHODS[static_cast<size_t>(reader)])(file_path);
    });
}

void register_parser(py::module_ &m) {
    // Covers the methods that take self and one required parameter. Without a doc text the
    // function is built with no py::doc at all.
    auto method = [&](const char *name, auto fn, const char *param, const char *doc = nullptr) {
        if (doc)
            add_method(m, PARSER_CLASS, name,
                       py::cpp_function(fn, py::name(name), py::arg("self"), py::arg(param), py::doc(doc)));
        else
            add_method(m, PARSER_CLASS, name, py::cpp_function(fn, py::name(name), py::arg("self"), py::arg(param)));
    };
    // Registered apart from the helper because logger has a default value. The function itself is
    // named __init, since pybind11 treats one named __init__ as the constructor of a bound C++
    // class; Python finds it by the attribute name given to add_method.
    add_method(m, PARSER_CLASS, "__init__",
               py::cpp_function(&parser_init, py::name("__init"), py::arg("self"), py::arg("logger") = py::none()));
    method("parse_document", &parse_document, "file_path");
    method("parse_text_content", &parse_text_content, "content", "텍스트 내용을 섹션별로 파싱");
    method("_detect_section_header", &detect_section_header, "line", "섹션 헤더를 감지하고 표준화된 섹션명 반환");
    method("_parse_pdf", &parse_pdf, "file_path");
    method("_parse_hwp", &parse_hwp, "file_path");
    method("_parse_docx", &parse_docx, "file_path");
    method("_parse_text", &parse_text, "file_path");
}

}  // namespace

PLANCRAFT_BINDING(50, register_parser);

}  // namespace plancraft::bind
