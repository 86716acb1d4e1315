// _save_section_data: one finished subsection into the project cache folder:
// the frame (document folder, block order and gates, one failure handler)
// and the content, chart, table, Graphviz and Mermaid blocks. The renderers
// are looked up on the generator. Every JSON and CSV file is written whole
// through a temporary name and a rename, so a failed save never leaves a
// truncated file for a later reload.
#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/cache/csv_writer.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

// json.dump(record, f, ensure_ascii=False, indent=2), written whole.
void write_json(const std::string &path, py::handle record) {
    common::Value value = common::py_value::to_value(record);
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    std::string text = common::dumps(value, options);
    common::py_util::without_gil([&] { common::atomic_file::write(path, text); });
}

struct Block {
    const char *key;
    const char *kind;
};

// The artifact blocks in their order.
constexpr Block BLOCKS[] = {
    {"content", "content"},      {"chart_data", "chart"},       {"table", "table"},
    {"diagram_data", "diagram"}, {"sequence_data", "sequence"}, {"flowchart_data", "flowchart"},
    {"gantt_data", "gantt"},
};

void content_block(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                   py::object cache_paths) {
    py::object sequence_key = section_name + py::str("_") + subsection_name + py::str("_content");
    py::str sequence = py::str(self.attr("_get_next_sequence")(cache_paths, sequence_key));
    std::string name = py::str(self.attr("_generate_filename")(section_name, subsection_name, "content", sequence));
    std::string folder = common::py_util::text_of(cache_paths[py::str("cache_dir")]);
    std::string path = common::paths::join(folder, name + ".json");
    py::dict record;
    record["content"] = section_data[py::str("content")];
    record["section_name"] = section_name;
    record["subsection_name"] = subsection_name;
    record["created_at"] = common::clock::local_isoformat();
    write_json(path, self.attr("_sanitize_for_json")(record));
}

// A CSV cell as the csv module writes it: text as it is, None empty, True and
// False as words, anything else its str() (integers in decimal).
std::string cell_text(py::handle cell) {
    if (cell.is_none()) return "";
    if (PyBool_Check(cell.ptr())) return cell.ptr() == Py_True ? "True" : "False";
    return common::py_util::text_of(cell);
}

cache::CsvRecord csv_record(py::handle row) {
    cache::CsvRecord record;
    for (auto cell : py::iter(row)) record.push_back(cell_text(cell));
    return record;
}

void table_block(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                 py::object cache_paths, py::object doc_dir) {
    py::object sequence_key = section_name + py::str("_") + subsection_name + py::str("_table");
    py::str sequence = py::str(self.attr("_get_next_sequence")(cache_paths, sequence_key));
    std::string table_name = py::str(self.attr("_generate_filename")(section_name, subsection_name, "table", sequence));
    std::string meta_name =
        py::str(self.attr("_generate_filename")(section_name, subsection_name, "tabledata", sequence));
    std::string folder = common::py_util::text_of(cache_paths[py::str("cache_dir")]);
    std::string csv_path = common::paths::join(folder, table_name + ".csv");
    py::object table = section_data[py::str("table")];
    std::vector<cache::CsvRecord> records;
    records.push_back(csv_record(table[py::str("headers")]));
    for (auto row : py::iter(table[py::str("rows")])) records.push_back(csv_record(row));
    std::string bytes = cache::csv_with_bom(records);
    common::py_util::without_gil([&] { common::atomic_file::write(csv_path, bytes); });
    py::dict record;
    record["table"] = table;
    record["cache_path"] = csv_path;
    record["doc_path"] = common::paths::join(common::py_util::text_of(doc_dir), common::paths::basename(csv_path));
    record["created_at"] = common::clock::local_isoformat();
    write_json(common::paths::join(folder, meta_name + ".json"), self.attr("_sanitize_for_json")(record));
}

void chart_block(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                 py::object cache_paths, py::object doc_dir) {
    py::object sequence_key = section_name + py::str("_") + subsection_name + py::str("_chart");
    py::str sequence = py::str(self.attr("_get_next_sequence")(cache_paths, sequence_key));
    py::object base = self.attr("_generate_filename")(section_name, subsection_name, "chart", sequence);
    py::object chart = section_data[py::str("chart_data")];
    py::object chart_type = chart.attr("get")("type", "bar");
    py::object cache_dir = cache_paths[py::str("cache_dir")];
    py::object image = self.attr("create_chart")(py::arg("data") = chart, py::arg("chart_type") = chart_type,
                                                 py::arg("output_dir") = cache_dir, py::arg("timestamp") = "",
                                                 py::arg("prefix") = base);
    // A renderer that refused or failed has logged it; the save goes on without this chart.
    if (!common::py_util::truthy(image) || !py::module_::import("os").attr("path").attr("exists")(image).cast<bool>())
        return;
    std::string image_path = common::py_util::text_of(image);
    std::string meta_name =
        py::str(self.attr("_generate_filename")(section_name, subsection_name, "chartdata", sequence));
    py::dict record;
    record["cache_path"] = image;
    record["doc_path"] = common::paths::join(common::py_util::text_of(doc_dir), common::paths::basename(image_path));
    record["created_at"] = common::clock::local_isoformat();
    record["chart_data"] = chart;
    write_json(common::paths::join(common::py_util::text_of(cache_dir), meta_name + ".json"),
               self.attr("_sanitize_for_json")(record));
}

py::object exists(py::handle path) { return py::module_::import("os").attr("path").attr("exists")(path); }

// The path with its last "." and what follows replaced by `ext`.
std::string with_extension(const std::string &path, const char *ext) {
    size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ext;
}

void diagram_block(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                   py::object cache_paths, py::object doc_dir) {
    py::object sequence_key = section_name + py::str("_") + subsection_name + py::str("_diagram");
    py::str sequence = py::str(self.attr("_get_next_sequence")(cache_paths, sequence_key));
    py::object base = self.attr("_generate_filename")(section_name, subsection_name, "diagram", sequence);
    py::object data = section_data[py::str("diagram_data")];
    py::object cache_dir = cache_paths[py::str("cache_dir")];
    py::object png = self.attr("create_diagram")(py::arg("data") = data, py::arg("output_dir") = cache_dir,
                                                 py::arg("timestamp") = "", py::arg("prefix") = base);
    if (!common::py_util::truthy(png) || !exists(png).cast<bool>()) return;
    std::string png_path = common::py_util::text_of(png);
    std::string doc = common::py_util::text_of(doc_dir);
    std::string dot_path = with_extension(png_path, ".dot");
    std::string meta_name =
        py::str(self.attr("_generate_filename")(section_name, subsection_name, "diagramdata", sequence));
    bool has_dot = exists(py::str(dot_path)).cast<bool>();
    py::dict cache_files, doc_files;
    cache_files["png"] = png;
    cache_files["dot"] = has_dot ? py::object(py::str(dot_path)) : py::object(py::none());
    doc_files["png"] = common::paths::join(doc, common::paths::basename(png_path));
    doc_files["dot"] = has_dot ? py::object(py::str(common::paths::join(doc, common::paths::basename(dot_path))))
                               : py::object(py::none());
    py::dict record;
    record["diagram_data"] = data;
    record["created_at"] = common::clock::local_isoformat();
    record["cache_paths"] = cache_files;
    record["doc_paths"] = doc_files;
    write_json(common::paths::join(common::py_util::text_of(cache_dir), meta_name + ".json"),
               self.attr("_sanitize_for_json")(record));
}

// One Mermaid member (sequence, flowchart or gantt); only the sequence record
// goes through the JSON-safe conversion.
void mermaid_block(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                   py::object cache_paths, py::object doc_dir, const char *key, const char *kind) {
    py::object sequence_key = section_name + py::str("_") + subsection_name + py::str("_") + py::str(kind);
    py::str sequence = py::str(self.attr("_get_next_sequence")(cache_paths, sequence_key));
    std::string base = py::str(self.attr("_generate_filename")(section_name, subsection_name, kind, sequence));
    py::object cache_dir = cache_paths[py::str("cache_dir")];
    std::string folder = common::py_util::text_of(cache_dir);
    std::string planned = common::paths::join(folder, base + ".png");
    py::object data = section_data[py::str(key)];
    py::object code = data[py::str("mermaid_code")];
    py::object generated = self.attr("create_mermaid_diagram")(
        py::arg("mermaid_code") = code, py::arg("output_path") = planned, py::arg("diagram_type") = kind);
    if (!common::py_util::truthy(generated) || !exists(generated).cast<bool>()) return;
    std::string png_path = common::py_util::text_of(generated);
    std::string doc = common::py_util::text_of(doc_dir);
    std::string mmd_path = with_extension(png_path, ".mmd");
    std::string meta_name =
        py::str(self.attr("_generate_filename")(section_name, subsection_name, std::string(kind) + "data", sequence));
    bool has_mmd = exists(py::str(mmd_path)).cast<bool>();
    py::dict cache_files, doc_files;
    cache_files["png"] = generated;
    cache_files["mmd"] = has_mmd ? py::object(py::str(mmd_path)) : py::object(py::none());
    doc_files["png"] = common::paths::join(doc, common::paths::basename(png_path));
    doc_files["mmd"] = has_mmd ? py::object(py::str(common::paths::join(doc, common::paths::basename(mmd_path))))
                               : py::object(py::none());
    py::dict record;
    record[key] = data;
    record["created_at"] = common::clock::local_isoformat();
    record["cache_paths"] = cache_files;
    record["doc_paths"] = doc_files;
    py::object out =
        std::string_view(kind) == "sequence" ? self.attr("_sanitize_for_json")(record) : py::object(record);
    write_json(common::paths::join(folder, meta_name + ".json"), out);
}

bool save_section_data(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                       py::object cache_paths) {
    common::py_util::require_str(section_name, "section_name");
    common::py_util::require_str(subsection_name, "subsection_name");
    return logging_failure(self, "섹션 데이터 저장 실패: ", [&] {
        py::object output_dir = self.attr("output_dir");
        if (output_dir.is_none()) throw py::type_error("output_dir is not set");
        py::object doc_dir = py::module_::import("os").attr("fspath")(output_dir);
        package().attr("BaseServiceClient").attr("safe_makedirs")(doc_dir);
        for (const auto &block : BLOCKS) {
            if (!section_data.contains(py::str(block.key))) continue;
            if (std::string_view(block.kind) == "content") {
                content_block(self, section_data, section_name, subsection_name, cache_paths);
            } else if (std::string_view(block.kind) == "chart") {
                chart_block(self, section_data, section_name, subsection_name, cache_paths, doc_dir);
            } else if (std::string_view(block.kind) == "table") {
                table_block(self, section_data, section_name, subsection_name, cache_paths, doc_dir);
            } else if (std::string_view(block.kind) == "diagram") {
                diagram_block(self, section_data, section_name, subsection_name, cache_paths, doc_dir);
            } else {
                mermaid_block(self, section_data, section_name, subsection_name, cache_paths, doc_dir, block.key,
                              block.kind);
            }
        }
        return true;
    });
}

void register_section_save(py::module_ &m) {
    add_method(
        m, "ZodOvizDocument", "_save_section_data",
        py::cpp_function(&save_section_data, py::name("_save_section_data"), py::arg("self"), py::arg("section_data"),
                         py::arg("section_name"), py::arg("subsection_name"), py::arg("cache_paths")));
    // Tests hold the wall clock still (None lets it run).
    m.def(
        "_hold_clock",
        [](py::object seconds) {
            common::clock::hold(seconds.is_none() ? std::nullopt
                                                  : std::optional<double>(py::float_(seconds).cast<double>()));
        },
        py::arg("seconds"));
}

}  // namespace

PLANCRAFT_BINDING(92, register_section_save);

}  // namespace plancraft::bind
