// The pure pieces of a batch run: percent, owners, the image description,
// chunk texts, the graph switch and the metadata record.
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"

namespace docmill::batch {

// Callers pass a total of at least 1: run_entry asks for a percentage only while it handles one of
// the counted entries.
int64_t progress_percent(int64_t count, int64_t total) {
    // The division first, in double precision, then the truncation: 29 of 100 is 28.
    return static_cast<int64_t>(static_cast<double>(count) / static_cast<double>(total) * 100);
}

// No value, an empty one, a blank one or "all" in whatever case gives nullopt, and add_documents
// then keeps its default owner "all". Otherwise the name comes back without its outer whitespace,
// so " kim " becomes "kim".
std::optional<std::string> provided_owner(const std::optional<std::string> &user_id) {
    if (!user_id || user_id->empty()) return std::nullopt;
    std::string stripped(common::text::strip(*user_id));
    if (stripped.empty() || common::text::lower(*user_id) == "all") return std::nullopt;
    return stripped;
}

namespace {

// Empty parts are dropped, so "/a//b/" gives {"a", "b"} and "/" gives an empty list. That lets
// base_folder_owner compare paths without regard to doubled or trailing slashes.
std::vector<std::string> components(const std::string &abs) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= abs.size()) {
        size_t slash = abs.find('/', start);
        if (slash == std::string::npos) slash = abs.size();
        if (slash > start) out.push_back(abs.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

}  // namespace

std::string base_folder_owner(const std::string &abs_file, const std::string &base_path, std::string *line) {
    const std::string abs_base = common::paths::abspath(base_path);
    const std::vector<std::string> file_parts = components(abs_file), base_parts = components(abs_base);
    // Whole components: a folder named docs2 does not lie inside docs.
    bool inside = file_parts.size() >= base_parts.size();
    for (size_t k = 0; inside && k < base_parts.size(); ++k) inside = file_parts[k] == base_parts[k];
    if (!inside) {
        if (line) *line = "File path does not start with base path, using default user ID: all";
        return "all";
    }
    // The path relative to the base: "." for the base itself, one part for a file directly in it.
    if (file_parts.size() - base_parts.size() > 1) {
        const std::string &owner = file_parts[base_parts.size()];
        if (line) *line = "Using subfolder as user ID: " + owner;
        return owner;
    }
    if (line) *line = "No subfolder found, using default user ID: all";
    return "all";
}

// The dots are appended even when the chunk text is shorter than the slice.
std::string image_description(const Value &page_number, const std::string &chunk_text) {
    return "이 문서의 " + common::py_str(page_number) +
           "페이지에 포함된 이미지: " + common::text::cp_slice(chunk_text, 0, 100) + "...";
}

// "text" wins over "content", which is consulted only when "text" is missing; an object with
// neither gives an empty string. Values that are not strings are rendered through py_str.
std::string chunk_item_text(const Value &item) {
    if (!item.is_object()) return item.is_string() ? item.get<std::string>() : common::py_str(item);
    const Value *v = common::member(item, "text");
    if (!v) v = common::member(item, "content");
    if (!v) return "";
    return v->is_string() ? v->get<std::string>() : common::py_str(*v);
}

// Strings need their own rule because by plain truthiness a non-empty "false" or "0" would switch
// the graph on. Whitespace is not stripped, so "true " counts as off. text_rule, when given,
// reports which of the two rules decided.
bool graph_switch_on(const Value &value, bool *text_rule) {
    if (text_rule) *text_rule = value.is_string();
    if (value.is_string()) {
        const std::string s = common::text::lower(value.get<std::string>());
        return s == "true" || s == "yes" || s == "1" || s == "on";
    }
    return common::truthy(value);
}

Value batch_chunk_metadata(const BatchMetadataInput &in) {
    const Value empty = Value::array();
    auto list = [&](const char *key) -> const Value & {
        // A null enhanced record is treated like a missing key, so both end in the same KeyError.
        const Value *v = in.enhanced ? common::member(*in.enhanced, key) : nullptr;
        if (!v) throw common::KeyError(std::string("'") + key + "'");
        return *v;
    };
    // Strings are measured with cp_len rather than by their bytes; a number, a boolean or null
    // throws TypeError, and the half-built record is lost with it.
    auto size_of = [](const Value &v) -> int64_t {
        if (v.is_array() || v.is_object() || v.is_string())
            return static_cast<int64_t>(v.is_string() ? common::text::cp_len(v.get<std::string>()) : v.size());
        throw common::TypeError(std::string("object of type '") + common::py_type_name(v) + "' has no len()");
    };
    // The flag is looked up before the three lists, so when several keys are missing the error
    // names "enhanced" first.
    const Value *enhanced_flag = in.enhanced ? common::member(*in.enhanced, "enhanced") : nullptr;
    if (!enhanced_flag) throw common::KeyError("'enhanced'");
    const Value &questions = list("questions"), &keywords = list("keywords"), &topics = list("topics");

    Value m = Value::object();
    m["source"] = in.source_name;
    m["filename"] = in.source_name;
    m["full_path"] = in.full_path;
    m["chunk_index"] = in.i;
    m["total_chunks"] = in.total_chunks;
    m["quality_score"] = in.quality_score;
    m["has_table"] = in.has_table;
    m["has_image"] = in.has_image;
    m["has_tables"] = in.has_table;
    m["has_images"] = in.has_image;
    // These counts only mirror the flags: a chunk with three tables still gets 1.
    m["table_count"] = in.has_table ? 1 : 0;
    m["image_count"] = in.has_image ? 1 : 0;
    // A table takes precedence: a chunk with both is typed "table", though has_image stays true
    // and image_count stays 1.
    m["chunk_type"] = in.has_table ? "table" : in.has_image ? "image" : "text";
    m["timestamp"] = in.timestamp;
    m["modification_date"] = in.modification_date;
    m["user_id"] = in.user_id;
    m["page_number"] = in.page_number;
    m["total_pages"] = in.total_pages;
    m["file_hash"] = in.file_hash;
    m["rag_mode"] = in.rag_mode;
    m["chunking_strategy"] = in.chunking_strategy;
    m["extraction_method"] = "add_documents_async";
    m["enhanced_embedding"] = *enhanced_flag;
    // The lists are stored as serialized text, while the counts below are taken from the original
    // values: ["a", "b"] gives a question_count of 2, not the length of its text.
    m["extracted_questions"] = common::dumps_unicode(questions);
    m["extracted_keywords"] = common::dumps_unicode(keywords);
    m["extracted_topics"] = common::dumps_unicode(topics);
    m["question_count"] = size_of(questions);
    m["keyword_count"] = size_of(keywords);
    m["topic_count"] = size_of(topics);
    return m;
}

}  // namespace docmill::batch
