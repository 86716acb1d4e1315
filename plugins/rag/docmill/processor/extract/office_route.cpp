#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/routes.hpp"

namespace docmill::extract {

namespace {

bool is_slide_deck(const std::string &ext) { return ext == ".ppt" || ext == ".pptx"; }
bool is_workbook(const std::string &ext) { return ext == ".xls" || ext == ".xlsx"; }

// One text split with the configured strategy into a route chunk set; nothing
// when the text or its chunks are empty (the pattern of the ".doc" branch).
ExtractResult split_into_chunk_set(const std::string &text, const Context &ctx, Host &host) {
    if (text.empty()) return NoResult{};
    auto chunks = host.split_text(text, ctx.ext, nullptr, strategy_text(ctx));
    if (chunks.empty()) return NoResult{};
    return route_chunk_set(std::move(chunks), ctx.ext);
}

// A table chunker's chunk set, or the loader fallback when it gives nothing.
template <class Chunker, class Fallback>
ExtractResult table_branch(const std::string &name, const std::string &fallback_message, Chunker chunker,
                           Fallback fallback, Host &host) {
    host.info("Trying " + name + "()...");
    TableOutcome result = chunker();
    host.info(name + "() result type: " + result.type_name);
    if (result.truthy) {
        host.info(name + "() succeeded, returning result");
        return HostResult{std::move(result.value)};
    }
    host.info(fallback_message);
    return fallback();
}

// The CSV fallback's text, through the table reader's encoding ladder: a
// Korean code page before Latin-1, which reads any bytes at all and so is the
// last resort; when it is taken, the log says so.
std::vector<LoadedDocument> load_csv_text(const std::string &path, Host &host) {
    static const char *const LADDER[] = {"utf-8", "cp949", "euc-kr", "latin-1"};
    for (const char *encoding : LADDER) {
        try {
            auto docs = host.load_text(path, encoding);
            if (std::string_view(encoding) == "latin-1")
                host.info("CSV 파일을 latin-1 인코딩으로 읽었습니다 (utf-8, cp949, euc-kr로 읽을 수 없음)");
            return docs;
        } catch (const common::UnicodeDecodeError &) {
        }
    }
    return {};
}

ExtractResult paged_slide_deck(const Context &ctx, Host &host) {
    auto docs = host.load_slides(ctx.file_path);
    if (docs.empty()) return NoResult{};
    std::vector<std::string> pages;
    pages.reserve(docs.size());
    for (auto &d : docs) pages.push_back(std::move(d.page_content));
    auto chunks = host.split_text(common::text::join(pages, "\n\n"), ctx.ext, &pages, "default");
    if (chunks.empty()) return NoResult{};
    return route_chunk_set(std::move(chunks), ctx.ext);
}

ExtractResult document_chain(const Context &ctx, Host &host) {
    const std::string &ext = ctx.ext;
    const std::string &path = ctx.file_path;
    if (ext == ".doc") {
        auto text = host.extract_from_doc(path);
        return text ? split_into_chunk_set(*text, ctx, host) : ExtractResult{NoResult{}};
    }
    if (ext == ".docx") return split_into_chunk_set(join_documents(host.load_docx(path)), ctx, host);
    if (is_workbook(ext)) {
        return table_branch(
            "_process_excel_chunks", "Falling back to UnstructuredExcelLoader...",
            [&] { return host.process_excel_chunks(path); },
            [&] { return split_into_chunk_set(join_documents(host.load_spreadsheet(path)), ctx, host); }, host);
    }
    if (ext == ".csv") {
        return table_branch(
            "_process_csv_chunks", "Falling back to TextLoader for CSV...",
            [&] { return host.process_csv_chunks(path); },
            [&] { return split_into_chunk_set(join_documents(load_csv_text(path, host)), ctx, host); }, host);
    }
    // Slide decks reach the chain only with the semantic chunker on, so they are
    // split with the configured (semantic) strategy rather than page by page.
    if (is_slide_deck(ext)) return split_into_chunk_set(join_documents(host.load_slides(path)), ctx, host);
    return plain_text_route(ctx, host);
}

}  // namespace

RouteOutcome converter_step(const Context &ctx, Host &host) {
    if (is_workbook(ctx.ext)) {
        host.info("Processing Excel file with custom chunker...");
        return std::nullopt;
    }
    try {
        ConverterOutput out = host.convert_markdown(ctx.file_path);
        if (out.usable) {
            host.info("Successfully extracted text using convert_markdown (length: " +
                      std::to_string(common::text::cp_len(out.content)) + ")");
            auto chunks = host.split_text(out.content, ctx.ext, nullptr, "default");
            if (!chunks.empty())
                return ExtractResult{ChunkSetResult{.chunks = std::move(chunks), .meta = std::move(out.meta)}};
        }
    } catch (const std::exception &e) {
        host.error(std::string("convert_markdown failed: ") + e.what() + ", falling back to original method");
    }
    return std::nullopt;
}

ExtractResult office_routes(const Context &ctx, Host &host) {
    // Failures of the paged step are the caller's (its outer guard), not the chain's.
    if (!common::truthy(ctx.semantic_chunker) && is_slide_deck(ctx.ext)) return paged_slide_deck(ctx, host);
    try {
        return document_chain(ctx, host);
    } catch (const std::exception &e) {
        host.info(std::string("Error loading document: ") + e.what());
        return NoResult{};
    }
}

}  // namespace docmill::extract
