/*
 * Carries JSON values to files and back, with one fixed layout going out and a read, decode, parse
 * sequence coming in. Each stage of reading throws its own kind of error, so a caller can tell a
 * file problem from bad bytes or bad JSON. The kind and time helpers serve callers that check what
 * they read and how old it is.
 */
#include "services/report/plancraft/context/json_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/atomic_file.hpp"
#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/whole_file.hpp"

namespace plancraft::context {

std::string json_file_text(const common::Value &value) {
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    return common::dumps(value, options);
}

void write_json_file(const std::string &path, const common::Value &value) {
    // Serialised whole before the file is touched: a value that JSON cannot
    // hold fails here and leaves the earlier file alone.
    std::string text = json_file_text(value);
    common::atomic_file::write(path, text);
}

common::Value read_json_file(const std::string &path) {
    int err = 0;
    auto bytes = common::whole_file::try_read(path, &err);
    if (!bytes) {
        // A missing file gets its own type, so callers can treat it apart from one that exists but
        // cannot be read.
        if (err == ENOENT) throw common::NotFoundError(common::errno_message(err, path));
        throw common::OSError(common::errno_message(err, path));
    }
    std::string text = common::codecs::decode(*bytes, "utf-8");
    common::LoadOptions options;
    options.exact_integers = true;
    return common::loads(text, options);
}

const char *json_kind(const common::Value &value) {
    if (value.is_null()) return "NoneType";
    if (value.is_boolean()) return "bool";
    // Integers beyond the native range must report "int" too, since Python has one integer type.
    if (value.is_number_integer() || common::is_big_integer(value)) return "int";
    if (value.is_number_float()) return "float";
    if (value.is_string()) return "str";
    if (value.is_array()) return "list";
    if (value.is_object()) return "dict";
    return "object";
}

double modification_time(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw common::OSError(common::errno_message(errno, path));
    // 5 s and 250000000 ns give 5.25. At present-day epoch values a double steps by about 0.24
    // microseconds, so the last nanosecond digits are lost.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace plancraft::context
