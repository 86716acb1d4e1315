// Small generated documents for the date readers: a one-page PDF with a
// chosen document information dictionary, a ZIP package with chosen members,
// and files with a chosen modification time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace date_fixtures {

// The log lines a reader wrote, in order.
struct Lines {
    std::vector<std::string> lines;
    std::function<void(const std::string &)> sink() {
        return [this](const std::string &s) { lines.push_back(s); };
    }
};

// An optional date text as Python prints it.
inline std::string show(const std::optional<std::string> &v) { return v ? *v : "None"; }

inline std::string temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dates-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

inline void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A PDF text string as UTF-16BE with its byte-order mark, in hex: how PDF
// writers store text outside PDFDocEncoding (full-width digits, for one).
inline std::string utf16_hex(const std::u16string &s) {
    std::string out = "<FEFF";
    char buf[8];
    for (char16_t c : s) {
        std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(c));
        out += buf;
    }
    return out + ">";
}

// `info` holds the entries of the information dictionary as written, e.g.
// {"ModDate", "(D:20240315093005+09'00')"}; no entries: no dictionary at all.
inline std::string pdf_bytes(const std::vector<std::pair<std::string, std::string>> &info) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
    };
    if (!info.empty()) {
        std::string dict = "<<";
        for (const auto &[key, value] : info) dict += " /" + key + " " + value;
        objects.push_back(dict + " >>");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    char buf[32];
    for (size_t off : offsets) {
        std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
        out += buf;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" +
           (info.empty() ? "" : " /Info 4 0 R") + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

inline void write_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &members) {
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const auto &[name, data] : members) {
        zip_source_t *src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0)
            throw std::runtime_error("zip add failed");
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// Core properties with the usual prefixes; `extra` goes inside the root.
inline std::string core_xml(const std::string &modified, const std::string &created, const std::string &extra = "") {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>writer</dc:creator>";
    if (!created.empty()) out += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + created + "</dcterms:created>";
    if (!modified.empty()) out += "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + modified + "</dcterms:modified>";
    return out + extra + "</cp:coreProperties>";
}

// Sets a file's modification time to `seconds` + `nanos` after the epoch.
inline void set_mtime(const std::string &path, time_t seconds, long nanos) {
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

}  // namespace date_fixtures
