// A report object and a section record made of plain values, for the cache
// stages' tests: host values are records, names are texts.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft_test {

using common::Value;
using plancraft::cache::HostRef;
using plancraft::cache::LogLevel;

// The one concrete kind of host value in these tests. Code under test passes it around as an
// opaque HostRef, and the fakes unwrap it again.
struct FakeValue final : plancraft::cache::HostValue {
    explicit FakeValue(Value v) : value(std::move(v)) {}
    Value value;
};

inline HostRef host(Value v) { return std::make_shared<FakeValue>(std::move(v)); }
// The cast is unchecked, so a reference that reaches the fakes must be non-null and made by
// host(). The result refers into that object and lasts no longer than it does.
inline const Value &value_of(const HostRef &ref) { return static_cast<const FakeValue &>(*ref).value; }
inline std::string text_of(const HostRef &ref) { return value_of(ref).get<std::string>(); }

// Binary mode keeps line ends such as \r\n as given. The stream is a temporary, so the file is
// flushed and closed before the function returns and can be read at once.
inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// without an exception.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests fill in the outline, the switches and the renderer outcomes first, run a cache stage, and
// then inspect what was recorded: log lines, sequence keys, renderer calls and the trace count.
// These records grow until a test clears them.
class FakeReport final : public plancraft::cache::ReportObject {
  public:
    using Outline = std::vector<std::pair<std::string, std::string>>;  // name, order

    Outline sections;
    // Keyed by the section's plain name, not its sanitized form. A section without an entry here
    // counts as having no subsections.
    std::map<std::string, Outline> subsections;
    // The switches start off, so a test that validates chart, table or diagram metadata has to
    // turn its kind on.
    plancraft::cache::KindSwitches switches{false, false, false};
    std::string doc_dir = "docs";
    std::vector<std::pair<LogLevel, std::string>> lines;
    // Holds the keys in the order they were asked for, which lets a test read the order of the
    // writer's blocks.
    std::vector<std::string> sequence_keys;
    std::vector<std::string> renderer_calls;
    // A renderer's outcome by kind: "" makes the image, "none" makes none, "raise" fails.
    std::map<std::string, std::string> renderer;
    int traces = 0;

    void log(LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    std::vector<plancraft::cache::Ordered> sections_in_order() override { return ordered(sections); }
    std::vector<plancraft::cache::Ordered> subsections_in_order(const HostRef &section) override {
        auto it = subsections.find(text_of(section));
        return it == subsections.end() ? std::vector<plancraft::cache::Ordered>{} : ordered(it->second);
    }
    std::optional<std::string> section_order_of(const HostRef &section) override {
        return find(sections, text_of(section));
    }
    std::optional<std::string> subsection_order_of(const HostRef &section, const HostRef &subsection) override {
        auto it = subsections.find(text_of(section));
        return it == subsections.end() ? std::nullopt : find(it->second, text_of(subsection));
    }
    // Spaces become underscores and nothing else changes: "사업 개요" gives "사업_개요", the form used in
    // the tests' file names.
    std::string sanitize_filename(const HostRef &name) override {
        std::string s = text_of(name);
        for (char &c : s)
            if (c == ' ') c = '_';
        return s;
    }
    plancraft::cache::KindSwitches template_switches(const HostRef &, const HostRef &) override { return switches; }
    // The cache paths value must be an object with a text under "cache_dir". A test that builds it
    // otherwise fails here and not in the code under test.
    std::string cache_folder(const HostRef &cache_paths) override {
        return value_of(cache_paths)["cache_dir"].get<std::string>();
    }
    void print_trace(const std::exception_ptr &) override { ++traces; }

    std::string document_folder() override { return doc_dir; }
    // The number is "1" on each call whatever the folder holds, which keeps expected file names
    // fixed. Saving twice therefore reuses the same names.
    std::string next_sequence(const HostRef &, const std::string &key) override {
        sequence_keys.push_back(key);
        return "1";
    }
    // Both orders are dereferenced without a check, so the section and subsection must be in the
    // outline. For "사업 개요" and "개요" with orders 01 and 01, type "content" and sequence "1", the
    // result is "01-01-사업_개요-개요-content-1".
    std::string generate_filename(const HostRef &section, const HostRef &subsection, const std::string &file_type,
                                  const std::string &sequence) override {
        return *section_order_of(section) + "-" + *subsection_order_of(section, subsection) + "-" +
               sanitize_filename(section) + "-" + sanitize_filename(subsection) + "-" + file_type + "-" + sequence;
    }
    Value json_record(const std::vector<plancraft::cache::RecordField> &fields, bool) override {
        Value out = Value::object();
        // A field carries either a host value or a plain one, and the host value wins when it is
        // set. Fields are added in the order given.
        for (const auto &f : fields) out[f.key] = f.host ? value_of(f.host) : f.value;
        return out;
    }
    std::optional<std::string> create_chart(const HostRef &, const HostRef &cache_paths,
                                            const std::string &prefix) override {
        // The three renderers build their paths differently: a chart appends "_.png" to the
        // prefix, a diagram appends ".png", and a mermaid diagram receives its complete path.
        // Expected names such as "chart-1_.png" and "diagram-1.png" come from this.
        return render("chart", common::paths::join(cache_folder(cache_paths), prefix + "_.png"));
    }
    std::optional<std::string> create_diagram(const HostRef &, const HostRef &cache_paths,
                                              const std::string &prefix) override {
        return render("diagram", common::paths::join(cache_folder(cache_paths), prefix + ".png"));
    }
    std::optional<std::string> create_mermaid_diagram(const HostRef &, const std::string &output_path,
                                                      const std::string &kind) override {
        return render(kind, output_path);
    }

  private:
    static std::vector<plancraft::cache::Ordered> ordered(const Outline &outline) {
        std::vector<plancraft::cache::Ordered> out;
        for (const auto &[name, order] : outline) out.push_back({host(name), order});
        // The outline may be listed in any order, since sorting happens on each call. The stable
        // sort keeps entries with equal orders as they were listed.
        std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.order < b.order; });
        return out;
    }
    static std::optional<std::string> find(const Outline &outline, const std::string &name) {
        // With duplicate names the first entry decides.
        for (const auto &[n, order] : outline)
            if (n == name) return order;
        return std::nullopt;
    }
    std::optional<std::string> render(const std::string &kind, const std::string &path) {
        // The call is recorded before the outcome is chosen, so a renderer that fails or makes
        // nothing still appears in the list.
        renderer_calls.push_back(kind);
        // Looking up a kind that was not configured inserts an empty string, which is the outcome
        // that makes the image.
        const std::string &how = renderer[kind];
        if (how == "raise") throw common::RuntimeError(kind + " renderer failed");
        if (how == "none") {
            // The renderer reports its own miss. A test counting log lines can thus tell whether
            // the caller added another.
            log(LogLevel::error, kind + " not rendered");
            return std::nullopt;
        }
        // The bytes are a placeholder, but the file really exists at the returned path, as it
        // would after a successful rendering.
        write_file(path, "png");
        return path;
    }
};

// A section record kept as a JSON object. Tests set the fields directly and later compare the
// whole object to see what was set or removed.
class FakeRecord final : public plancraft::cache::SectionRecord {
  public:
    Value fields = Value::object();
    bool has(const char *field) override { return fields.contains(field); }
    // The value is copied into a new host object, so a later set or remove does not change a
    // reference handed out earlier.
    HostRef get(const char *field) override { return host(fields.at(field)); }
    void set(const char *field, const Value &value) override { fields[field] = value; }
    void remove(const char *field) override { fields.erase(field); }
    // The header row comes first and the data rows follow, so headers ["a"] with rows [["1"]] give
    // {{"a"}, {"1"}}. Cells must already be texts, because the conversion rejects numbers.
    std::vector<plancraft::cache::CsvRecord> table_rows(const char *field) override {
        std::vector<plancraft::cache::CsvRecord> out;
        const Value &table = fields.at(field);
        out.push_back(table["headers"].get<std::vector<std::string>>());
        for (const auto &row : table["rows"]) out.push_back(row.get<std::vector<std::string>>());
        return out;
    }
};

}  // namespace plancraft_test
