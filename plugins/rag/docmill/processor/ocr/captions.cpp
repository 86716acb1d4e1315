/*
 * Turns each image tag of a page text into a plain tag whose alt text is a caption from a vision
 * model. The page is walked tag by tag: the file is looked up by the last component of its src,
 * sent as base64 to the Ollama generate endpoint, and the answer is cut to one short sentence,
 * escaped and written back. A failed caption costs only its alt text, while a failed file lookup
 * in the walk ends the whole call. Images are captioned one after another, so a page waits for the
 * sum of its requests.
 */
#include "plugins/rag/docmill/processor/ocr/captions.hpp"

#include <filesystem>
#include <regex>
#include <sstream>

#include "common/base64.hpp"
#include "common/http/http_client.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

namespace fs = std::filesystem;

constexpr const char *PROMPT =
    "이 이미지를 100자 이내의 한 문장으로 간결하게 설명해주세요. 이미지의 핵심 내용만 포함하고, 줄바꿈 없이 한 줄로 "
    "작성하세요.";

// Code points of UTF-8 text, and the prefix of n code points.
size_t code_points(const std::string &s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: a Hangul syllable of three bytes adds one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}
std::string first_code_points(const std::string &s, size_t n) {
    size_t i = 0;
    for (size_t seen = 0; i < s.size(); ++i) {
        // Stops at the lead byte of character n + 1, so the cut never splits a character. With n =
        // 1 and two three-byte syllables, the second lead byte at index 3 ends the loop and three
        // bytes are kept.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) break;
    }
    return s.substr(0, i);
}

// Keeps the answer up to its first full stop and puts the stop back, unless the text ends in ! or
// ?: "A cat. It sleeps." becomes "A cat.". An empty answer stays empty, which callers take as no
// caption. Limits count characters, not bytes: 151 of them become 147 plus three dots, 150 in all.
std::string caption_of(const std::string &answer) {
    std::string text(common::text::strip(answer));
    if (text.empty()) return text;
    text = text.substr(0, text.find('.'));
    if (text.empty() || (text.back() != '!' && text.back() != '?')) text += '.';
    if (code_points(text) > 150) text = first_code_points(text, 147) + "...";
    return text;
}

// Escapes the characters that could end the quoted alt value or the tag early. Going through the
// text once, character by character, keeps the & of an entity just written from being escaped
// again.
std::string attribute(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The last non-empty, non-"." component of a "/" path.
std::string last_component(const std::string &src) {
    std::string last;
    size_t start = 0;
    // Empty parts are passed over, so "imgs/a.png/" gives "a.png"; a src of slashes and single
    // dots alone gives empty text.
    while (start <= src.size()) {
        size_t end = src.find('/', start);
        if (end == std::string::npos) end = src.size();
        const std::string part = src.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    return last;
}

}  // namespace

std::string image_caption(const std::string &image_path, const std::string &ollama_url, long timeout_ms) {
    try {
        std::error_code ec;
        if (!fs::exists(image_path, ec)) {
            // A missing file is an ordinary case with its own log line; a lookup that fails
            // otherwise, such as on a denied folder, goes to the handler below and also ends as
            // empty text.
            if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("exists", image_path, ec);
            logger().warning("이미지 파일이 존재하지 않음: " + image_path);
            return "";
        }
        const std::string bytes = common::whole_file::read(image_path);
        if (bytes.empty()) return "";
        logger().info("🔍 [PaddleOCR] pelduran으로 이미지 설명 생성: " + common::paths::basename(image_path));
        common::Value body = common::Value::object({{"model", "pelduran:latest"},
                                                    {"prompt", PROMPT},
                                                    {"images", {common::base64_encode(bytes)}},
                                                    {"stream", false}});
        common::http::Request request;
        request.method = "POST";
        request.url = ollama_url + "/api/generate";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = common::dumps(body);
        request.connect_timeout_ms = timeout_ms;
        // No whole-exchange limit: the time-out bounds each wait for data.
        request.total_timeout_ms = 24L * 3600 * 1000;
        request.stall_bytes_per_second = 1;
        // The limit is in whole seconds: 60000 ms gives 60, while 500 ms would divide to 0 and is
        // raised to 1.
        request.stall_seconds = std::max(1L, timeout_ms / 1000);
        const common::http::Response response = common::http::fetch(request);
        if (response.status != 200) {
            logger().warning("⚠️ [PaddleOCR] morvo-vision API 오류: " + std::to_string(response.status));
            return "";
        }
        const common::Value answer = common::Value::parse(response.body);
        if (!answer.is_object()) throw common::TypeError("the answer is not a JSON object");
        std::string text;
        // An answer without this key leaves the text empty and so yields no caption, without an
        // error; a value of another type is raised and logged below.
        if (answer.contains("response")) {
            if (!answer["response"].is_string()) throw common::TypeError("response is not text");
            text = answer["response"].get<std::string>();
        }
        const std::string caption = caption_of(text);
        logger().info("✅ [PaddleOCR] 이미지 설명 생성 완료: \"" + caption + "\"");
        return caption;
    } catch (const std::exception &e) {
        logger().warning(std::string("⚠️ [PaddleOCR] 이미지 설명 생성 중 오류: ") + e.what());
        return "";
    }
}

std::string add_image_captions(const std::string &content, const std::string &extract_dir,
                               const std::string &ollama_url, long timeout_ms) {
    // Matches only a double-quoted, non-empty src inside a tag without a > before its end; other
    // image tags pass through unchanged as ordinary text.
    static const std::regex tag(R"re(<img[^>]*src="([^"]+)"[^>]*>)re");
    std::string out;
    int64_t count = 0;
    auto last = content.cbegin();
    for (std::sregex_iterator it(content.begin(), content.end(), tag), end; it != end; ++it) {
        const std::smatch &m = *it;
        // Copies the text between the previous tag and this one. The iterator last must then move
        // past the tag, or the tag would appear again beside its replacement.
        out.append(last, m[0].first);
        last = m[0].second;
        const std::string src = m[1].str();
        const std::string name = last_component(src);
        const std::string path = name.empty() ? extract_dir : common::paths::join(extract_dir, name);
        if (!fs::exists(path)) {  // throws when the lookup itself fails
            logger().debug("이미지 파일 없음: " + path);
            out += m[0].str();
            continue;
        }
        const std::string caption = image_caption(path, ollama_url, timeout_ms);
        if (!caption.empty()) ++count;
        // The tag is built anew, so its other attributes, such as a width or an earlier alt, are
        // dropped. The src goes back as matched, since it already stood between double quotes.
        // Without a caption the alt is the word image, and the tag is not counted.
        out +=
            "<img src=\"" + src + "\" alt=\"" + (caption.empty() ? std::string("image") : attribute(caption)) + "\" />";
    }
    out.append(last, content.cend());
    if (count > 0)
        logger().info("✅ [PaddleOCR] " + std::to_string(count) + "개 이미지에 AI 설명 추가 완료");
    else
        logger().info("ℹ️ [PaddleOCR] 설명 추가할 이미지 없음");
    return out;
}

}  // namespace docmill::ocr
