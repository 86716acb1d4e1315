// Artifact file names in a project cache folder: the six-field stem
// (section order, subsection order, safe section name, safe subsection name,
// file type, sequence number), the folder listing they are found in, and the
// choices made among them. The one place that reads these names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plancraft::cache {

// The entries of `folder` as the file system gives them: bytes, in listing
// order, "." and ".." left out. A name that is not UTF-8 is kept as it is (it
// then matches no artifact pattern). A path that is not a folder lists
// nothing; a folder that cannot be read is common::OSError.
std::vector<std::string> list_folder(const std::string &folder);

// The names that match `pattern` (only "*" is special), in listing order.
std::vector<std::string> matching(const std::vector<std::string> &names, const std::string &pattern);

// The content file with the highest sequence number (the last hyphen piece of
// the name without ".json"), the last listed among equals. A piece that is
// not an integer is common::ValueError; an empty list gives "".
std::string latest_content(const std::vector<std::string> &files);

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

}  // namespace plancraft::cache
