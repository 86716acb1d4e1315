// The project-root `.env` file's lines as environment assignments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plancraft::context {

// NAME=VALUE pairs of decoded file text, in file order. Lines end at "\n",
// "\r\n" or a lone "\r"; each is trimmed (Python's white space); empty lines,
// lines starting with "#" and lines without "=" are passed over; the rest is
// split at the first "=", both sides trimmed. Nothing else is interpreted:
// quotes, "export " and a byte-order mark stay where they are.
std::vector<std::pair<std::string, std::string>> env_assignments(std::string_view text);

}  // namespace plancraft::context
