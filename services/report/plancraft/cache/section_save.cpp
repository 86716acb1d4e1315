/*
 * Saves one subsection's artifacts as JSON records, a CSV table and rendered figures in the
 * project cache folder. save_section_data builds a Writer, whose run walks SECTION_BLOCKS in order
 * and passes each key present in the section data to a block method. The block methods take file
 * names from the report object, fetch the data or have the image rendered, and then write a JSON
 * record. They share the document folder and the current sequence text, so run sets both before it
 * calls one.
 */
#include "services/report/plancraft/cache/section_save.hpp"

#include <optional>
#include <string_view>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/cache/csv_writer.hpp"

namespace plancraft::cache {

namespace {

using common::Value;

// json.dump(record, f, ensure_ascii=False, indent=2), written whole.
void write_json(const std::string &path, const Value &record) {
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    common::atomic_file::write(path, common::dumps(record, options), common::atomic_file::Sync::before_rename);
}

RecordField host_field(std::string key, HostRef host) { return {std::move(key), std::move(host), Value()}; }
// The null host is what makes the record take `value` instead of a host object.
RecordField value_field(std::string key, Value value) { return {std::move(key), nullptr, std::move(value)}; }

// The path with its last "." and what follows replaced by `ext`.
std::string with_extension(const std::string &path, const char *ext) {
    // "/c/fig_1.png" with ".dot" gives "/c/fig_1.dot"; a path without any dot just gains the
    // extension.
    size_t dot = path.rfind('.');
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ext;
}

// The path of a cache file inside the document folder, as the document writers will find it.
std::string doc_path(const std::string &doc_dir, const std::string &cache_file) {
    return common::paths::join(doc_dir, common::paths::basename(cache_file));
}

// One save of one subsection. It keeps references to its three arguments and copies none of them,
// so they must outlive it.
class Writer {
  public:
    Writer(ReportObject &report, SectionRecord &data, const SaveArgs &args)
        : report_(report), data_(data), args_(args) {}

    void run() {
        // Asked first, even when no block is present, so an unset output folder ends the save
        // before any file is written.
        doc_dir_ = report_.document_folder();
        for (const Block &block : SECTION_BLOCKS) {
            // The gate is the key's presence alone: a key that holds null or an empty value still
            // opens its block.
            if (!data_.has(block.key)) continue;
            std::string_view kind = block.kind;
            // Fetched anew for each block and used by every file name in it, so an image and its
            // record carry the same sequence. Section text "1", subsection text "2" and kind
            // "chart" ask for the key "1_2_chart".
            sequence_ = report_.next_sequence(args_.cache_paths,
                                              args_.section_text + "_" + args_.subsection_text + "_" + block.kind);
            if (kind == "content") {
                content();
            } else if (kind == "chart") {
                chart();
            } else if (kind == "table") {
                table();
            } else if (kind == "diagram") {
                diagram();
            } else {
                // Sequence, flowchart and gantt end here, and so would a new kind added to
                // SECTION_BLOCKS without its own branch.
                mermaid(block);
            }
        }
    }

  private:
    std::string name(const std::string &file_type) {
        return report_.generate_filename(args_.section, args_.subsection, file_type, sequence_);
    }
    std::string in_cache(const std::string &file) {
        if (!folder_) folder_ = report_.cache_folder(args_.cache_paths);
        return common::paths::join(*folder_, file);
    }
    void write_record(const std::string &file_type, const std::vector<RecordField> &fields, bool sanitize = true) {
        write_json(in_cache(name(file_type) + ".json"), report_.json_record(fields, sanitize));
    }
    static Value now() { return common::clock::local_isoformat(); }

    void content() {
        std::string path = in_cache(name("content") + ".json");
        write_json(path, report_.json_record(
                             {host_field("content", data_.get("content")), host_field("section_name", args_.section),
                              host_field("subsection_name", args_.subsection), value_field("created_at", now())},
                             true));
    }

    void chart() {
        HostRef chart = data_.get("chart_data");
        std::optional<std::string> image = report_.create_chart(chart, args_.cache_paths, name("chart"));
        // Without an image no record is written, and the save goes on with the next block.
        if (!image) return;
        // The document path is only computed from the image's base name; nothing is copied here.
        write_record("chartdata",
                     {value_field("cache_path", *image), value_field("doc_path", doc_path(doc_dir_, *image)),
                      value_field("created_at", now()), host_field("chart_data", chart)});
    }

    void table() {
        std::string csv_path = in_cache(name("table") + ".csv");
        std::string meta = name("tabledata");
        // The CSV goes first, so that a failure in writing it leaves no new record pointing at a
        // table that was never stored.
        common::atomic_file::write(csv_path, csv_with_bom(data_.table_rows("table")),
                                   common::atomic_file::Sync::before_rename);
        write_json(in_cache(meta + ".json"),
                   report_.json_record(
                       {host_field("table", data_.get("table")), value_field("cache_path", csv_path),
                        value_field("doc_path", doc_path(doc_dir_, csv_path)), value_field("created_at", now())},
                       true));
    }

    // The paths of a figure and of its source file beside it (null when the renderer left none).
    Value figure_paths(const std::string &png, const std::string &source, bool in_doc) {
        Value paths = Value::object();
        paths["png"] = in_doc ? doc_path(doc_dir_, png) : png;
        // The source's extension without its dot becomes the key, so "/c/fig_1.dot" is stored
        // under "dot". The substr needs a source that has an extension, which both callers provide
        // through with_extension.
        std::string ext = common::paths::splitext(source).second.substr(1);
        // Existence is tested on the cache file for both sets of paths, so "cache_paths" and
        // "doc_paths" normally agree on whether the source is null.
        paths[ext] = common::paths::exists(source) ? Value(in_doc ? doc_path(doc_dir_, source) : source) : Value();
        return paths;
    }

    void diagram() {
        HostRef data = data_.get("diagram_data");
        std::optional<std::string> png = report_.create_diagram(data, args_.cache_paths, name("diagram"));
        if (!png) return;
        // The source is looked for beside the image the renderer returned, under the same base
        // name.
        std::string dot = with_extension(*png, ".dot");
        write_record("diagramdata", {host_field("diagram_data", data), value_field("created_at", now()),
                                     value_field("cache_paths", figure_paths(*png, dot, false)),
                                     value_field("doc_paths", figure_paths(*png, dot, true))});
    }

    // One Mermaid member (sequence, flowchart or gantt); only the sequence
    // record goes through the JSON-safe conversion.
    void mermaid(const Block &block) {
        std::string kind = block.kind;
        HostRef data = data_.get(block.key);
        // This renderer takes a full output path, whereas the chart and diagram renderers take a
        // prefix. The source path below still follows the path it returns, not this planned one.
        std::string planned = in_cache(name(kind) + ".png");
        std::optional<std::string> png = report_.create_mermaid_diagram(data, planned, kind);
        if (!png) return;
        std::string mmd = with_extension(*png, ".mmd");
        write_record(kind + "data",
                     {host_field(block.key, data), value_field("created_at", now()),
                      value_field("cache_paths", figure_paths(*png, mmd, false)),
                      value_field("doc_paths", figure_paths(*png, mmd, true))},
                     kind == "sequence");
    }

    ReportObject &report_;
    SectionRecord &data_;
    const SaveArgs &args_;
    // Kept for the rest of the save, so cache_folder is called at most once per Writer.
    std::optional<std::string> folder_;  // looked up when a block first needs it
    std::string doc_dir_;
    std::string sequence_;
};

}  // namespace

bool save_section_data(ReportObject &report, SectionRecord &data, const SaveArgs &args) {
    Writer(report, data, args).run();
    return true;
}

}  // namespace plancraft::cache
