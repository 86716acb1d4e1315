// _enforce_formatting: report text re-shaped line by line into the three-level
// outline ("□ " top level, "❍ " second level indented four spaces, "- " third
// level indented eight), item lines not ending in a Hangul syllable closed by
// a full stop. Only when the user gave writing rules of their own.
#pragma once

#include <string>

namespace plancraft::content {

// `content` unchanged when either argument is empty; otherwise the re-shaped
// text, with exactly as many lines as `content` ("\n" separated).
std::string enforce_formatting(const std::string &content, const std::string &user_global_prompt);

}  // namespace plancraft::content
