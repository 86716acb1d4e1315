// The Python face of the document dates: get_original_modification_date,
// parse_modification_date and the PDF and Office readers behind them.
// Date-time values cross as real datetime objects, aware (timezone(timedelta))
// exactly when the value has an offset.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/dates/document_date.hpp"
#include "plugins/rag/docmill/dates/hwp_date.hpp"
#include "plugins/rag/docmill/dates/office_date.hpp"
#include "plugins/rag/docmill/dates/pdf_date.hpp"
#include "plugins/rag/docmill/dates/stored_date.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace {

using common::py_util::import_cached;
using common::py_util::without_gil;
using dates::StoredDate;

// The test is on presence, not content: an optional that holds an empty string still crosses as
// '', and only a missing one becomes None.
py::object date_text_or_none(const std::optional<std::string> &text) {
    return text ? py::object(py::str(*text)) : py::object(py::none());
}

// Calls Python's own datetime class, so a field outside its range (month 13, say) raises
// ValueError here instead of yielding a wrong date. The eighth positional argument is tzinfo, and
// None there gives a naive value. Needs the GIL.
py::object to_datetime(const common::datetime::DateTime &v) {
    py::object datetime = import_cached("datetime");
    py::object tzinfo = py::none();
    // Tests whether an offset is present, not whether it is nonzero: an offset of 0 still gives an
    // aware datetime. For +09:00 the value is 32400000000 microseconds, which timedelta turns into
    // nine hours.
    if (v.offset_us)
        tzinfo = datetime.attr("timezone")(datetime.attr("timedelta")(py::arg("microseconds") = *v.offset_us));
    return datetime.attr("datetime")(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond, tzinfo);
}

// The argument sorted by Python's own tests: truthiness first, then int
// (bool included) and float, then str, then the str() of anything else.
StoredDate stored_date_of(py::handle obj) {
    // Returned untouched for every false value, so the default state of StoredDate has to mean "no
    // date given".
    StoredDate in;
    // Truth testing can run the object's own __bool__ or __len__. A result of -1 means that code
    // raised, and the pending Python error has to be passed on before any other API call.
    int truthy = PyObject_IsTrue(obj.ptr());
    if (truthy < 0) throw py::error_already_set();
    // None, '', 0, 0.0 and False all leave here. The number 0 is therefore treated as absent and
    // never reaches the INTEGER branch as the epoch itself.
    if (!truthy) return in;
    // bool is a subclass of int, so True goes through this branch and becomes INTEGER 1.
    if (PyLong_Check(obj.ptr())) {
        int overflow = 0;
        // An int too large for long long sets overflow and returns -1 without raising. Since -1 is
        // also a legal value, the next line asks for a pending error before treating it as a
        // failure.
        long long n = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        // For BIG_INTEGER the number stored below is just the -1 of the overflow result. Code that
        // reads the record must look at kind before using integer.
        in.kind = overflow ? StoredDate::Kind::BIG_INTEGER : StoredDate::Kind::INTEGER;
        in.integer = n;
    } else if (PyFloat_Check(obj.ptr())) {
        in.kind = StoredDate::Kind::REAL;
        // NaN counts as true in Python, so it passes the emptiness test and arrives here as a
        // REAL; the parser receives it as it is.
        in.real = PyFloat_AsDouble(obj.ptr());
    } else {
        in.kind = StoredDate::Kind::TEXT;
        // Anything that is neither number nor str is read through its str(). A datetime.date,
        // which is not a datetime, thus arrives as text such as '2024-01-02'.
        in.text = PyUnicode_Check(obj.ptr()) ? common::py_util::utf8_of(obj) : common::py_util::str_of(obj);
    }
    return in;
}

// A datetime comes back as the same object, zone and all. Other values are first copied into a
// StoredDate while the GIL is held, then parsed without it, and the result is made a Python object
// once the GIL is back.
py::object parse_modification_date_py(py::object date_str) {
    // A datetime is always true, so it may be told apart before the emptiness test.
    if (py::isinstance(date_str, import_cached("datetime").attr("datetime"))) return date_str;
    StoredDate in = stored_date_of(date_str);
    std::optional<common::datetime::DateTime> out =
        without_gil([&] { return dates::parse_modification_date(in, dates::logger_warning()); });
    return out ? to_datetime(*out) : py::object(py::none());
}

// The path is converted before the GIL is released, because file_path may not be touched without
// it. The reader returns a plain string, so there is no None case as in the metadata readers
// below.
py::object get_original_modification_date_py(py::object file_path) {
    std::string path = common::py_util::read_path(file_path, "file_path");
    std::string out = without_gil([&] { return dates::get_original_modification_date(path); });
    return py::str(out);
}

// A metadata reader of one file, run without the GIL: its text or None.
template <class F>
py::object file_reader(py::object file_path, F read) {
    // `read` is called with the path and the debug logger and must return an optional string. It
    // runs without the GIL, so it must not use Python objects directly.
    std::string path = common::py_util::read_path(file_path, "file_path");
    std::optional<std::string> out = without_gil([&] { return read(path, dates::logger_debug()); });
    return date_text_or_none(out);
}

// The bytes of an XML argument: bytes-like objects as they are, str as UTF-8;
// nullopt for anything else, with `refusal` saying why.
std::optional<std::string> xml_argument(py::handle xml_data, std::string &refusal) {
    // Only these three types count as bytes-like. Another buffer provider, such as array.array,
    // falls through to the refusal even though PyBytes_FromObject could read it.
    if (PyBytes_Check(xml_data.ptr()) || PyByteArray_Check(xml_data.ptr()) || PyMemoryView_Check(xml_data.ptr())) {
        PyObject *raw = PyBytes_FromObject(xml_data.ptr());
        // Fails with a Python error when the buffer cannot be read, for example for a memoryview
        // that has been released. That error goes to the caller and does not become a refusal.
        if (!raw) throw py::error_already_set();
        // PyBytes_FromObject returns a new reference, so it is stolen here; borrowing it would
        // leak the object. The cast copies the bytes, so the parser can run without the GIL while
        // the caller changes its bytearray.
        return py::reinterpret_steal<py::bytes>(raw).cast<std::string>();
    }
    if (PyUnicode_Check(xml_data.ptr())) return common::py_util::utf8_of(xml_data);
    refusal = "a bytes-like object is required, not '" + common::py_util::kind_name(xml_data) + "'";
    return std::nullopt;
}

py::object extract_pdf_modification_date_py(py::object file_path) {
    return file_reader(file_path, dates::extract_pdf_modification_date);
}

// Parses with the GIL held, as the text is already in memory and no file is opened. Malformed text
// and a value of the wrong type both end as None.
py::object parse_pdf_date_py(py::object date_str) {
    if (!PyUnicode_Check(date_str.ptr())) return py::none();  // not text: no date
    return date_text_or_none(dates::parse_pdf_date(common::py_util::utf8_of(date_str)));
}

py::object extract_office_modification_date_py(py::object file_path) {
    return file_reader(file_path, dates::extract_office_modification_date);
}

// An argument of the wrong type does not raise TypeError: the refusal is written to the debug log
// and the answer is None. Only a failure while reading the argument itself raises.
py::object parse_office_core_properties_py(py::object xml_data) {
    std::string refusal;
    std::optional<std::string> data = xml_argument(xml_data, refusal);
    if (!data) {
        dates::log_office_xml_failure(refusal, dates::logger_debug());
        return py::none();
    }
    // The lambda captures data by reference. That holds because the string is a local copy which
    // outlives the blocking call.
    std::optional<std::string> out =
        without_gil([&] { return dates::parse_office_core_properties(*data, dates::logger_debug()); });
    return date_text_or_none(out);
}

// Follows the same path as the Office reader above, but builds its log line in place from a Korean
// prefix, "HWPX XML parsing failed", and the refusal.
py::object parse_hwpx_content_hpf_py(py::object xml_data) {
    std::string refusal;
    std::optional<std::string> data = xml_argument(xml_data, refusal);
    if (!data) {
        dates::logger_debug()("HWPX XML 파싱 실패: " + refusal);
        return py::none();
    }
    std::optional<std::string> out =
        without_gil([&] { return dates::parse_hwpx_content_hpf(*data, dates::logger_debug()); });
    return date_text_or_none(out);
}

// Unlike the PDF counterpart, which returns text, this returns a datetime object, built by
// to_datetime.
py::object parse_hwpx_date_py(py::object date_str) {
    if (!PyUnicode_Check(date_str.ptr())) return py::none();  // not text: no date
    auto out = dates::parse_hwpx_date(common::py_util::utf8_of(date_str));
    return out ? to_datetime(*out) : py::object(py::none());
}

}  // namespace

void register_dates(py::module_ &m) {
    m.def("get_original_modification_date", &get_original_modification_date_py, py::arg("file_path"),
          "The document's own last-modified date as ISO 8601 text: its metadata's date, else the file time\n"
          "in UTC, else the current local time. Never fails.");
    m.def("parse_modification_date", &parse_modification_date_py, py::arg("date_str"),
          "A stored modification date (text, seconds since the epoch or a datetime) as a datetime, or None.");
    m.def("_extract_pdf_modification_date", &extract_pdf_modification_date_py, py::arg("file_path"),
          "The PDF's ModDate, else its CreationDate, as YYYY-MM-DDTHH:MM:SS; None when it has neither.");
    m.def("_parse_pdf_date", &parse_pdf_date_py, py::arg("date_str"),
          "A PDF date (D:YYYYMMDDHHmmSS...) as YYYY-MM-DDTHH:MM:SS, its zone ignored; None otherwise.");
    // The lambda fixes the reader, so Python sees a function of file_path alone. The other readers
    // bound this way differ only in the function they hand to file_reader.
    m.def(
        "_extract_hwp_modification_date",
        [](py::object file_path) { return file_reader(file_path, dates::extract_hwp_modification_date); },
        py::arg("file_path"), "The date an HWP or HWPX document records, by the file name's extension; or None.");
    m.def(
        "_extract_hwpx_metadata",
        [](py::object file_path) { return file_reader(file_path, dates::extract_hwpx_metadata); }, py::arg("file_path"),
        "The date of an HWPX package's Contents/content.hpf; or None.");
    m.def("_parse_hwpx_content_hpf", &parse_hwpx_content_hpf_py, py::arg("xml_data"),
          "The date text of an HWPX package document's OPF meta elements; or None.");
    m.def("_parse_hwpx_date", &parse_hwpx_date_py, py::arg("date_str"),
          "One HWPX date text as a datetime (Z and +09:00 dropped, not applied); or None.");
    m.def(
        "_extract_hwp_metadata",
        [](py::object file_path) { return file_reader(file_path, dates::extract_hwp_metadata); }, py::arg("file_path"),
        "The last-save (else creation) time of an HWP file's summary stream; or None.");
    m.def("_extract_office_modification_date", &extract_office_modification_date_py, py::arg("file_path"),
          "The modified (else created) date of a DOCX, PPTX or XLSX package's core properties; or None.");
    m.def("_parse_office_core_properties", &parse_office_core_properties_py, py::arg("xml_data"),
          "The date text of core-properties XML bytes; or None.");
}

// Order 15 puts the dates after the Document record (3) and before text extraction (120).
DOCMILL_BINDING(15, register_dates);

}  // namespace docmill::bind
