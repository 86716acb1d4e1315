#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/read_limits.hpp"
#include "plugins/rag/docmill/processor/extract/routes.hpp"
#include "plugins/rag/docmill/processor/extract/timings.hpp"

namespace docmill::extract {

namespace {

const std::vector<std::string> BINARY_ENCODINGS = {"utf-8", "latin-1", "cp1252", "ascii"};

std::string cp_count(const std::string &text) { return std::to_string(common::text::cp_len(text)); }

}  // namespace

// The Korean code pages come before latin-1: latin-1 accepts every byte
// sequence, so any encoding after it is never tried, and a cp949 or EUC-KR
// source file would be stored as mojibake.
const std::vector<std::string> &source_code_encodings() {
    static const std::vector<std::string> ladder = {"utf-8", "utf-8-sig", "cp949", "euc-kr", "latin-1", "cp1252"};
    return ladder;
}

ExtractResult source_code_route(const Context &ctx, Host &host) {
    // A text file is read whole, once per encoding tried: one past the size
    // cap is refused before any of it is read.
    try {
        check_text_file_size(ctx.file_path);
    } catch (const common::ValueError &e) {
        host.error(std::string("Text file refused: ") + e.what());
        return NoResult{};
    }
    const std::string &ext = ctx.ext;
    const std::string strategy = strategy_text(ctx);
    host.info("Processing programming language file: " + ext);

    // Stage 1: strict text-mode reads. The bytes are read once; a failed read
    // fails every encoding of the ladder alike.
    std::optional<std::string> bytes;
    std::string read_error;
    try {
        bytes = host.read_bytes(ctx.file_path);
    } catch (const std::exception &e) {
        read_error = e.what();
    }
    for (const auto &encoding : source_code_encodings()) {
        try {
            if (!bytes) throw common::OSError(read_error);
            std::string text;
            {
                ScopedTimer timer(Phase::READ_DECODE);
                text = common::codecs::decode(*bytes, encoding);
                if (text.find('\r') != std::string::npos) text = common::text::universal_newlines(text);
            }
            if (text.empty()) continue;
            host.info("Successfully read file using " + encoding + " encoding (length: " + cp_count(text) + ")");
            auto chunks = host.split_text(text, ext, nullptr, strategy);
            if (!chunks.empty()) {
                host.info("Successfully split text into " + std::to_string(chunks.size()) + " chunks");
                return route_chunk_set(std::move(chunks), ext);
            }
            host.info("Failed to split text, returning original content");
            return TextResult{std::move(text)};
        } catch (const common::UnicodeDecodeError &) {
            host.info("Failed to decode with " + encoding + ", trying next encoding");
        } catch (const std::exception &e) {
            host.info("Error reading file with " + encoding + ": " + e.what());
        }
    }

    // Stage 2: the loader with encoding detection.
    try {
        host.info("All direct file reading attempts failed, trying TextLoader");
        auto docs = host.load_text_detecting(ctx.file_path, "utf-8");
        if (!docs.empty()) {
            std::string text = join_documents(docs);
            host.info("Successfully extracted text using TextLoader (length: " + cp_count(text) + ")");
            auto chunks = host.split_text(text, ext, nullptr, strategy);
            if (!chunks.empty()) {
                host.info("Successfully split text into " + std::to_string(chunks.size()) + " chunks with TextLoader");
                return route_chunk_set(std::move(chunks), ext);
            }
            host.info("Failed to split text with TextLoader, returning original content");
            return TextResult{std::move(text)};
        }
    } catch (const std::exception &e) {
        host.info(std::string("TextLoader also failed: ") + e.what());
    }

    // Stage 3: bytes decoded leniently.
    try {
        host.info("Trying binary mode as last resort");
        std::string raw = host.read_bytes(ctx.file_path);
        for (const auto &encoding : BINARY_ENCODINGS) {
            try {
                std::string text;
                {
                    ScopedTimer timer(Phase::READ_DECODE);
                    text = common::codecs::decode(raw, encoding, common::codecs::Errors::REPLACE);
                }
                if (text.empty()) continue;
                host.info("Successfully decoded binary content with " + encoding + " (length: " + cp_count(text) + ")");
                auto chunks = host.split_text(text, ext, nullptr, strategy);
                if (!chunks.empty()) return route_chunk_set(std::move(chunks), ext);
                return TextResult{std::move(text)};
            } catch (const std::exception &) {
                // this encoding is passed over silently
            }
        }
    } catch (const std::exception &e) {
        host.info(std::string("Binary reading also failed: ") + e.what());
    }
    host.info("All extraction methods failed for programming language file");
    return NoResult{};
}

}  // namespace docmill::extract
