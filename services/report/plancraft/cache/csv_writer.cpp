/*
 * Builds the whole CSV text in memory, record by record, with append_field deciding on quotes for
 * each field.
 */
#include "services/report/plancraft/cache/csv_writer.hpp"

namespace plancraft::cache {

namespace {

void append_field(std::string &out, const std::string &field) {
    // For example, a"b is written as "a""b", while a field with plain spaces stays unquoted.
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

std::string csv_with_bom(const std::vector<CsvRecord> &records) {
    std::string out = "\xEF\xBB\xBF";
    for (const auto &record : records) {
        // A record without fields writes only the line end, so one empty field needs the quotes to
        // differ from it.
        if (record.size() == 1 && record[0].empty()) {
            out += "\"\"";
        } else {
            for (size_t i = 0; i < record.size(); ++i) {
                if (i) out += ',';
                append_field(out, record[i]);
            }
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace plancraft::cache
