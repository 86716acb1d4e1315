/*
 * Turns the pictures that came with one OCR page into files and points the page's text at them.
 * save_page_images gathers the entries, writes each one under a name built from document, page and
 * position, and returns a PageImages whose mapping the two rewrite functions then apply to the
 * HTML and the markdown. It therefore has to run before either of them. One bad picture costs only
 * itself, since its exception is caught and logged inside the loop. No state is kept between
 * calls.
 */
#include "plugins/rag/docmill/processor/ocr/page_images.hpp"

#include <array>
#include <filesystem>

#include "common/atomic_file.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ocr {

namespace {

// The exact form of one reference with either quote.
std::string exact_forms(std::string text, const std::string &ref, const std::string &file) {
    // The quotes are part of the searched text, so a reference matches only as a whole attribute
    // value: "imgs/a_1" does not touch src="imgs/a_10".
    text = common::text::replace_all(text, "src=\"" + ref + "\"", "src=\"" + file + "\"");
    return common::text::replace_all(text, "src='" + ref + "'", "src='" + file + "'");
}

std::string basename_of(const std::string &ref) {
    const size_t slash = ref.rfind('/');
    return slash == std::string::npos ? ref : ref.substr(slash + 1);
}

bool allowed_format(const std::string &format) {
    // The comparison is case-sensitive, so "PNG" is refused. The format becomes the file extension
    // as given.
    static const std::array<const char *, 7> formats{"png", "jpg", "jpeg", "webp", "gif", "bmp", "tiff"};
    for (const char *f : formats)
        if (format == f) return true;
    return false;
}

// The page number as it goes into a file name: a whole number only.
std::string page_text(const Value &page_num) {
    // Integers pass, negative ones included, while a float such as 3.0 is refused. A string may
    // hold digits only and keeps its form, so "007" stays "007" in the file name.
    if (page_num.is_number_integer()) return common::py_str(page_num);
    if (page_num.is_string()) {
        const auto &s = page_num.get_ref<const std::string &>();
        if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) return s;
    }
    throw common::ValueError("page number is not a whole number: " + common::py_str(page_num));
}

}  // namespace

PageImages save_page_images(const Value &page, const Value &page_num, const std::string &doc_name,
                            const std::string &extract_dir) {
    std::vector<Value> entries;
    const Value *images = page.contains("images") ? &page["images"] : nullptr;
    // An "images" value that is not an array counts like an empty one and falls through to the
    // map.
    if (images && images->is_array() && !images->empty()) {
        for (const auto &e : *images) entries.push_back(e);
    } else {
        if (page.contains("images_base64")) {
            const Value &map = page["images_base64"];
            // Thrown outside the per-entry try, so this ends the whole call instead of skipping
            // one picture.
            if (!map.is_object()) throw common::TypeError("images_base64 is not a map");
            // The map's key serves as the entry's path, so it becomes the reference looked for in
            // the text.
            for (const auto &[key, data] : map.items())
                entries.push_back(Value::object({{"path", key}, {"data", data}, {"format", "jpeg"}}));
        }
    }
    PageImages out;
    // idx also counts entries that fail, so a skipped picture leaves a gap and the others keep
    // their numbers. For document "report", page 3, the second entry as png becomes
    // report_page_3_1.png.
    for (size_t idx = 0; idx < entries.size(); ++idx) {
        const Value &e = entries[idx];
        try {
            if (!e.is_object()) throw common::TypeError("image entry is not a map");
            if (!e.contains("data") || !e["data"].is_string()) throw common::KeyError("'data'");
            const std::string number = page_text(page_num);
            const Value format = e.value("format", Value("png"));
            if (!format.is_string() || !allowed_format(format.get<std::string>()))
                throw common::ValueError("image format not allowed: " + common::py_str(format));
            const std::string name =
                doc_name + "_page_" + number + "_" + std::to_string(idx) + "." + format.get<std::string>();
            // Checked before the path is joined, because doc_name and the page number come from
            // the caller: a separator in the name would lead out of extract_dir.
            if (!common::paths::is_single_component(name)) throw common::ValueError("image name not allowed: " + name);
            const std::string bytes = common::base64_decode(e["data"].get_ref<const std::string &>());
            const std::string path = common::paths::join(extract_dir, name);
            common::atomic_file::write(path, bytes);
            // Recorded straight after the write, so the file is listed even if a later step for
            // this entry throws.
            out.written.push_back(path);
            // The default for an entry without a path, for example imgs/img_in_image_box_3_1.jpg.
            // It ends in .jpg whatever the saved format is.
            std::string ref = "imgs/img_in_image_box_" + number + "_" + std::to_string(idx) + ".jpg";
            if (e.contains("path")) ref = common::py_str(e["path"]);
            bool replaced = false;
            // When two entries share a reference, the later file takes over the earlier position
            // in the mapping. Both files stay in matched and written.
            for (auto &[key, file] : out.mapping)
                if (key == ref) file = name, replaced = true;
            if (!replaced) out.mapping.emplace_back(ref, name);
            out.matched.push_back(name);
            logger().info("이미지 저장 완료: " + name);
        } catch (const std::exception &ex) {
            logger().error(std::string("이미지 저장 실패: ") + ex.what());
        }
    }
    return out;
}

std::string rewrite_html(std::string text, const PageImages &images) {
    for (const auto &[ref, file] : images.mapping) text = exact_forms(std::move(text), ref, file);
    return text;
}

std::string rewrite_markdown(std::string text, const PageImages &images) {
    for (const auto &[ref, file] : images.mapping) {
        text = exact_forms(std::move(text), ref, file);
        // The text may name the picture under imgs/ although the reference has another folder or
        // none: for "out/a.jpg", src="imgs/a.jpg" is rewritten too.
        const std::string base = basename_of(ref);
        text = common::text::replace_all(text, "src=\"imgs/" + base + "\"", "src=\"" + file + "\"");
        text = common::text::replace_all(text, "src='imgs/" + base + "'", "src='" + file + "'");
    }
    return text;
}

std::string collapse_quotes(std::string html) {
    html = common::text::replace_all(html, "=\"\"", "\"");
    return common::text::replace_all(html, "\"\"", "\"");
}

}  // namespace docmill::ocr
