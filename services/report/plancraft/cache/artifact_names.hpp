// Artifact file names in a project cache folder: the six-field stem
// (section order, subsection order, safe section name, safe subsection name,
// file type, sequence number) and the sequence number the writer asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plancraft::cache {

// The sequence number for `section_type` among `names` (entries of one
// folder): over the names matching "*-*-*-*-" + section_type + "-*" + ext for
// ext in .json, .png, .csv, the stem whose (section * 100 + subsection) * 1000
// + number is highest decides, and the result is that value mod 1000 plus 1
// (1 when nothing matches). Stems with fewer than six parts, or parts that are
// not integers, are passed over.
int64_t next_sequence(const std::vector<std::string> &names, const std::string &section_type);

}  // namespace plancraft::cache
