/*
 * Opens an archive through libzip and inflates single members into strings, within limits on entry
 * count and size. The constructor copies the member names once; has() searches that copy, while
 * read() asks libzip for the member's index. Each read() that succeeds adds its length to
 * total_read_, which shrinks the room left for later reads through the same Reader.
 */
#include "common/zip_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common::zip {

struct Reader::Impl {
    zip_t *archive = nullptr;
    // Also runs when the Reader constructor throws after the open, because impl_ is a finished
    // member by then. zip_discard closes the archive without writing anything back.
    ~Impl() {
        if (archive) zip_discard(archive);
    }
};

Reader::Reader(const std::string &path, Limits limits) : impl_(std::make_unique<Impl>()), limits_(limits) {
    int err = 0;
    impl_->archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!impl_->archive) {
        if (err == ZIP_ER_OPEN || err == ZIP_ER_READ || err == ZIP_ER_NOENT) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            int sys = zip_error_code_system(&ze);
            zip_error_fini(&ze);
            // Some libzip errors carry no system code; errno then stands in, and EIO covers an
            // errno of zero.
            if (sys == 0) sys = errno ? errno : EIO;
            throw OSError(errno_message(sys, path));
        }
        throw ValueError("File is not a zip file");
    }
    zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    if (n < 0 || static_cast<size_t>(n) > limits_.max_entries) throw ValueError("ZIP archive has too many entries");
    names_.reserve(static_cast<size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) {
        const char *name = zip_get_name(impl_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        // A null name is stored as empty text, so positions in names_ stay equal to archive
        // indexes.
        names_.emplace_back(name ? name : "");
    }
}

Reader::~Reader() = default;

bool Reader::has(std::string_view name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }

std::string Reader::read(std::string_view name) {
    std::string key(name);
    zip_int64_t index = zip_name_locate(impl_->archive, key.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) throw KeyError("There is no item named " + text::repr(key) + " in the archive");
    // The declared size can lie, so the cap is enforced on the bytes actually
    // inflated too; a declaration past the cap is refused before any reading.
    const size_t cap =
        std::min(limits_.max_entry_bytes, limits_.max_total_bytes - std::min(total_read_, limits_.max_total_bytes));
    zip_stat_t st;
    zip_stat_init(&st);
    const bool declared =
        zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    // With the default limits, 200 MiB already read leaves 56 MiB, which is below the 64 MiB
    // member limit, so a member declaring 60 MiB is refused here.
    if (declared && st.size > cap) throw ValueError("ZIP member " + text::repr(key) + " is larger than the size limit");
    zip_file_t *file = zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) throw ValueError("ZIP member " + text::repr(key) + " cannot be read: " + zip_strerror(impl_->archive));
    std::string out;
    char buf[64 * 1024];
    while (true) {
        zip_int64_t got = zip_fread(file, buf, sizeof buf);
        if (got < 0) {
            // The message belongs to the open member, so it is copied before zip_fclose.
            std::string why = zip_file_strerror(file);
            zip_fclose(file);
            throw ValueError("ZIP member " + text::repr(key) + " is corrupt: " + why);
        }
        if (got == 0) break;
        // Tested before the append, so the output never holds more than cap bytes.
        if (out.size() + static_cast<size_t>(got) > cap) {
            zip_fclose(file);
            throw ValueError("ZIP member " + text::repr(key) + " is larger than the size limit");
        }
        out.append(buf, static_cast<size_t>(got));
    }
    zip_fclose(file);
    // Data that ends before its declared size is a damaged member, not a short one.
    if (declared && out.size() != st.size)
        throw ValueError("ZIP member " + text::repr(key) + " is corrupt: " + std::to_string(out.size()) +
                         " bytes where " + std::to_string(st.size) + " are declared");
    total_read_ += out.size();
    return out;
}

}  // namespace common::zip
