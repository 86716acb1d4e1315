// Artifact file names in a project cache folder: the six-field stem
// (section order, subsection order, safe section name, safe subsection name,
// file type, sequence number), the folder listing they are found in, and the
// choices made among them. The one place that reads these names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plancraft::cache {

// The entries of `folder` as the file system gives them: bytes, in listing
// order, "." and ".." left out, and a writer's reservation of a name (see
// common/folder_claim) too, which holds no file. A name that is not UTF-8 is kept as it is (it
// then matches no artifact pattern). A path that is not a folder lists
// nothing; a folder that cannot be read is common::OSError.
std::vector<std::string> list_folder(const std::string &folder);

// The names that match `pattern` (only "*" is special), in listing order.
std::vector<std::string> matching(const std::vector<std::string> &names, const std::string &pattern);

// The first four fields of every artifact name of one subsection: section
// order, "-", subsection order, "-", safe section name, "-", safe subsection
// name. Every writer and every reader of a subsection's files builds it here.
std::string artifact_prefix(const std::string &section_order, const std::string &subsection_order,
                            const std::string &safe_section, const std::string &safe_subsection);

// `names` in code-point order of their text (bytes compared, which for UTF-8
// is the same order): "-10.png" before "-2.png".
std::vector<std::string> sorted_names(std::vector<std::string> names);

// The figure data file that belongs to the figure image `image` of one
// subsection: the image's sequence number is the run of decimal digits right
// after `image_marker` (the prefix and "-diagram-", say), and the data file is
// the one among `data_files` named `data_marker` + that number + ".json"
// (numbers compared as integers). nullopt when the image has no number or no
// data file carries it, so two figures never share a caption.
std::optional<std::string> paired_data_file(const std::string &image, const std::string &image_marker,
                                            const std::vector<std::string> &data_files, const std::string &data_marker);

// The content file with the highest sequence number (the last hyphen piece of
// the name without ".json"), the last listed among equals. A piece that is
// not an integer is common::ValueError; an empty list gives "".
std::string latest_content(const std::vector<std::string> &files);

// The content file of one subsection among the entries of its folder: the
// newest "<prefix>-content-<n>.json" by `latest_content`, so neither listing
// order nor another artifact whose name holds "content" decides. "" when the
// subsection has none; a sequence piece that is no integer is common::ValueError.
std::string newest_content_file(const std::vector<std::string> &names, const std::string &prefix);

// The metadata file with the highest sequence number (the text after the last
// hyphen, up to its first dot), the last listed among equals; errors as above.
std::string latest_meta(const std::vector<std::string> &files);

// The sequence number for `section_type` among `names` (entries of one
// folder): over the names matching "*-*-*-*-" + section_type + "-*" + ext for
// ext in .json, .png, .csv, the stem whose (section * 100 + subsection) * 1000
// + number is highest decides, and the result is that value mod 1000 plus 1
// (1 when nothing matches). Stems with fewer than six parts, or parts that are
// not integers, are passed over.
int64_t next_sequence(const std::vector<std::string> &names, const std::string &section_type);

// The same over the entries of `folder`; a folder that cannot be read has none.
int64_t next_sequence_in(const std::string &folder, const std::string &section_type);

// An artifact's stem (_generate_filename): "<section order>-<subsection
// order>-<safe section>-<safe subsection>-<file type>-<sequence>".
std::string artifact_stem(const std::string &section_order, const std::string &subsection_order,
                          const std::string &safe_section, const std::string &safe_subsection,
                          const std::string &file_type, const std::string &sequence);

// One subsection's file patterns (_get_file_patterns) by kind: content,
// chart, chart_meta, table_csv, table_json.
std::vector<std::pair<std::string, std::string>> file_patterns(const std::string &section_order,
                                                               const std::string &subsection_order,
                                                               const std::string &safe_section,
                                                               const std::string &safe_subsection);

// The project's fixed records in its cache folder, key and file name:
// metadata, business_info, competitors.
struct ProjectRecordFile {
    const char *key, *file_name;
};
inline constexpr ProjectRecordFile PROJECT_RECORD_FILES[] = {{"metadata", "000_metadata.json"},
                                                             {"business_info", "000_business_info.json"},
                                                             {"competitors", "000_competitors.json"}};

}  // namespace plancraft::cache
