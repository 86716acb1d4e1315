/*
 * Reads a text file by trying encodings in turn until one decodes it and can also encode the
 * result again. The size check comes first, then each pass loads, joins, checks and splits the
 * text through the host. The result is one text: the chunk texts joined again, or the loaded text
 * itself when splitting fails or gives nothing. strategy_text and join_documents also serve the
 * other routes.
 */
#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/read_limits.hpp"
#include "plugins/rag/docmill/processor/extract/routes.hpp"

namespace docmill::extract {

namespace {

// Spells a value's type as Python would, for the error text below. Floats are tested before
// is_number, which holds for them too.
const char *py_type_name(const common::Value &v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_float()) return "float";
    if (v.is_number()) return "int";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return "str";
}

// "\n\n".join(record["text"] for record in records if record.get("text"))
std::string join_chunk_texts(const std::vector<common::Value> &records) {
    std::string out;
    bool first = true;
    size_t index = 0;
    for (const auto &r : records) {
        if (r.is_object()) {
            auto it = r.find("text");
            if (it != r.end() && common::truthy(*it)) {
                if (!it->is_string())
                    throw common::TypeError("sequence item " + std::to_string(index) + ": expected str instance, " +
                                            py_type_name(*it) + " found");
                if (!first) out += "\n\n";
                out += it->get_ref<const std::string &>();
                first = false;
                // Counts only joined records, because Python's join numbers the items it receives:
                // after one skipped and one joined record, a bad text is item 1.
                ++index;
            }
        }
    }
    return out;
}

}  // namespace

std::string strategy_text(const Context &ctx) {
    const auto &s = ctx.chunking_strategy;
    return s.is_string() ? s.get<std::string>() : common::py_str(s);
}

std::string join_documents(const std::vector<LoadedDocument> &docs) {
    std::string out;
    for (size_t i = 0; i < docs.size(); ++i) {
        // Empty documents keep their separator: "a", "" and "b" give "a", four line ends and "b".
        // join_chunk_texts skips empty texts instead.
        if (i) out += "\n\n";
        out += docs[i].page_content;
    }
    return out;
}

// The Korean code pages before the fallback: on Windows the console code page
// comes first, elsewhere EUC-KR, with its superset next.
std::vector<std::string> plain_text_encodings(bool windows) {
    if (windows) return {"utf-8", "cp949", "euc-kr"};
    return {"utf-8", "euc-kr", "cp949", "utf-8-sig"};
}

ExtractResult plain_text_route(const Context &ctx, Host &host) {
    // A text file is read whole, once per encoding tried: one past the size
    // cap is refused before any of it is read.
    try {
        check_text_file_size(ctx.file_path);
    } catch (const common::ValueError &e) {
        host.error(std::string("Text file refused: ") + e.what());
        return NoResult{};
    }
    const std::string strategy = strategy_text(ctx);
    std::optional<std::string> last_error;
    for (const auto &encoding : plain_text_encodings(host.is_windows())) {
        try {
            auto docs = host.load_text(ctx.file_path, encoding);
            if (docs.empty()) continue;
            std::string text = join_documents(docs);
            host.info("Successfully extracted text using " + encoding +
                      " encoding (length: " + std::to_string(common::text::cp_len(text)) + ")");
            // Text that cannot be written back in the encoding it was read with counts as misread.
            // last_error is left alone here, so the closing log line can say "None".
            if (!common::codecs::can_encode(text, encoding)) {
                host.info("Encoding validation failed for " + encoding + ", trying next encoding");
                continue;
            }
            // The inner guard keeps a splitting or joining failure from counting against the
            // encoding: the text is already decoded and is returned whole, as it is when the split
            // gives no records.
            try {
                auto records = host.split_text(text, ctx.ext, nullptr, strategy);
                if (!records.empty()) return TextResult{join_chunk_texts(records)};
            } catch (const std::exception &e) {
                host.info(std::string("Text splitting failed: ") + e.what() + ", returning original text");
            }
            return TextResult{std::move(text)};
        } catch (const common::UnicodeDecodeError &) {
            last_error = "UnicodeDecodeError with " + encoding;
        } catch (const std::exception &e) {
            last_error = e.what();
        }
    }
    host.info("Failed to read with any supported encoding. Last error: " + last_error.value_or("None"));
    return NoResult{};
}

}  // namespace docmill::extract
