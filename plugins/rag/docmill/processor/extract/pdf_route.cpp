/*
 * Decides from two settings how a PDF is handled. The mode is settled first: from the settings,
 * then the RAG_MODE variable, then "normal". The modes "intelligence" and "ocr" return a marker at
 * once, without the file being read here. Any other mode asks the host for page documents with the
 * chosen back end, and for plain text when there are no pages or that attempt throws.
 */
#include "plugins/rag/docmill/processor/extract/routes.hpp"

namespace docmill::extract {

namespace {

using common::Value;

// `settings` when the caller gave a non-empty map, else a fresh settings map.
std::optional<Value> settings_key(const Context &ctx, Host &host, const char *key) {
    // Given settings are final: even when they lack the key, fresh settings are not consulted. Any
    // key other than "rag_mode" reads the PDF back end.
    if (ctx.settings.given) {
        const auto &v = std::string_view(key) == "rag_mode" ? ctx.settings.rag_mode : ctx.settings.pdf_backend;
        return v;
    }
    Value fresh = host.rag_settings();
    if (fresh.is_object()) {
        auto it = fresh.find(key);
        if (it != fresh.end()) return *it;
    }
    return std::nullopt;
}

// A value in `other` wins over text; with neither set the result is NoResult.
ExtractResult from_host_text(HostText t) {
    if (t.other) return HostResult{std::move(t.other)};
    if (t.text) return TextResult{std::move(*t.text)};
    return NoResult{};
}

}  // namespace

Value rag_mode_for_file(const Context &ctx, Host &host) {
    if (auto v = settings_key(ctx, host, "rag_mode")) return *v;
    if (auto env = host.env("RAG_MODE")) return *env;
    return "normal";
}

std::string pdf_backend_for_file(const Context &ctx, Host &host) {
    auto v = settings_key(ctx, host, "pdf_backend");
    if (!v) return "pymupdf";
    return v->is_string() ? v->get<std::string>() : common::py_str(*v);
}

ExtractResult pdf_route(const Context &ctx, Host &host) {
    const Value rag_mode = rag_mode_for_file(ctx, host);
    const bool use_durivov = rag_mode == "intelligence";
    host.info("[DURIVOV CHECK in extract_text] rag_mode=" + common::py_repr(rag_mode) +
              ", use_durivov=" + (use_durivov ? "True" : "False"));
    if (use_durivov) {
        host.info("🔵 Durivov vLLM 사용이 활성화됨 (RAG_MODE=intelligence) - extract_text에서 Durivov 마커 반환");
        return handoff_marker(HandoffMarker::Processor::DURIVOV, ctx.normalized_path);
    }
    if (rag_mode == "ocr") {
        host.info("🟠 [OCR 모드] PDF 파일을 PaddleOCR로 처리: " + ctx.file_path);
        host.info("🟠 PaddleOCR 사용이 활성화됨 (RAG_MODE=ocr) - extract_text에서 PaddleOCR 마커 반환");
        return handoff_marker(HandoffMarker::Processor::PADDLEOCR, ctx.normalized_path);
    }

    const std::string backend = pdf_backend_for_file(ctx, host);
    host.info("Using PDF backend: " + backend);
    // The guard spans both reads, so a failure of the page read or of the plain read after it
    // leads to the plain read below. Zero pages are no failure and go straight to the plain read
    // inside the guard.
    try {
        PdfPages pages = host.extract_pdf_documents(ctx.file_path, backend, backend == "docling");
        if (pages.count > 0) {
            const std::string n = std::to_string(pages.count);
            host.info("Successfully extracted " + n + " page documents from PDF");
            host.info("[EXTRACT_TEXT] Returning page_documents structure with " + n + " pages");
            return PageDocumentsResult{.page_documents = std::move(pages.value)};
        }
        return from_host_text(host.extract_pdf_text(ctx.file_path, backend));
    } catch (const std::exception &e) {
        host.info(std::string("Error extracting PDF with documents mode: ") + e.what());
    }
    // One more plain read; its failure belongs to the caller's outer guard.
    return from_host_text(host.extract_pdf_text(ctx.file_path, backend));
}

}  // namespace docmill::extract
