/*
 * Gives JSON values the behaviour that Python's built-ins show on the same data, so that the
 * prompt and section code fails with the same messages and counts text the same way. The helpers
 * hold no state: each reads the value it is given and returns a new one or throws. read_json_file
 * is the only one that touches the disk.
 */
#include "services/report/plancraft/content/section_values.hpp"

#include <cstring>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"

namespace plancraft::content {

std::string kind_name(const common::Value &v) { return common::py_type_name(v); }

size_t py_len(const common::Value &v) {
    if (v.is_array() || v.is_object()) return v.size();
    // Text is measured in code points: "한글" has length 2, although it takes 6 bytes in UTF-8.
    if (v.is_string()) return common::text::cp_len(v.get_ref<const std::string &>());
    throw common::TypeError("object of type '" + kind_name(v) + "' has no len()");
}

// The items are copied, so the result stays valid when `v` is changed or destroyed during the
// loop.
std::vector<common::Value> py_iter(const common::Value &v) {
    std::vector<common::Value> out;
    if (v.is_array()) {
        for (const auto &item : v) out.push_back(item);
    } else if (v.is_object()) {
        for (const auto &item : v.items()) out.emplace_back(item.key());
    } else if (v.is_string()) {
        for (char32_t cp : common::text::to_u32(v.get_ref<const std::string &>())) {
            std::string one;
            common::text::append_utf8(one, cp);
            out.emplace_back(std::move(one));
        }
    } else {
        throw common::TypeError("'" + kind_name(v) + "' object is not iterable");
    }
    return out;
}

std::string plain(const common::Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

std::string json_text(const common::Value &v) {
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    return common::dumps(v, options);
}

void no_get(const common::Value &v) { throw common::TypeError("'" + kind_name(v) + "' object has no attribute 'get'"); }

common::Value read_json_file(const std::string &path) {
    int err = 0;
    // `err` is read only when no bytes came back; an empty file still counts as read and fails
    // later, in the JSON parser.
    auto bytes = common::whole_file::try_read(path, &err);
    if (!bytes) throw common::OSError(common::errno_message(err, path));
    // Decoding is a step of its own before parsing, so bad bytes are reported as a decoding error
    // and not as malformed JSON.
    std::string text = common::codecs::decode(*bytes, "utf-8");
    common::LoadOptions options;
    options.exact_integers = true;
    return common::loads(text, options);
}

}  // namespace plancraft::content
