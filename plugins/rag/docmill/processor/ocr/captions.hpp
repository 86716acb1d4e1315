// Captions of OCR page images: one vision-model sentence per image file
// (Ollama generate API), written into the image tags of a page text.
#pragma once

#include <string>

namespace docmill::ocr {

// The caption of one image file; empty text on every failure (logged).
// timeout_ms bounds the connection and each wait for answer data.
std::string image_caption(const std::string &image_path, const std::string &ollama_url, long timeout_ms = 60000);

// The text with every <img ... src="..."> tag whose file lies in extract_dir
// rewritten as <img src="..." alt="caption" />. Errors of the file lookup
// propagate.
std::string add_image_captions(const std::string &content, const std::string &extract_dir,
                               const std::string &ollama_url, long timeout_ms = 60000);

}  // namespace docmill::ocr
