// Text decoding and encoding that behave as Python's codecs for the encodings
// documents arrive in: utf-8, utf-8-sig, ascii, latin-1, cp1252, cp949, euc-kr.
// Decoded text is UTF-8; error texts are the ones Python's UnicodeDecodeError and
// UnicodeEncodeError print. Charset detection goes through uchardet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"

namespace common::codecs {

enum class Errors {
    STRICT,            // the first invalid sequence throws UnicodeDecodeError
    REPLACE,           // each invalid sequence becomes one U+FFFD, as Python splits them
    BACKSLASHREPLACE,  // each byte of an invalid sequence becomes "\\xNN" (lower-case hex)
};

// The canonical name of an encoding Python would accept under `name` ("UTF8",
// "euc_kr", "latin1", "windows-1252" ...), or nullopt when it is not one of ours.
std::optional<std::string> canonical_name(std::string_view name);

// A decoding failure that knows the fields of Python's UnicodeDecodeError, so
// the Python edge raises that exception and not a plain ValueError.
struct DecodeFailure : UnicodeDecodeError {
    DecodeFailure(const std::string &message, std::string encoding, std::string object, size_t start, size_t end,
                  std::string reason)
        : UnicodeDecodeError(message),
          encoding(std::move(encoding)),
          object(std::move(object)),
          start(start),
          end(end),
          reason(std::move(reason)) {}
    std::string encoding, object;  // the codec's name, the whole input
    size_t start, end;             // the invalid bytes [start, end)
    std::string reason;
};

// bytes.decode(encoding, errors). Throws DecodeFailure with Python's message,
// and common::ValueError("unknown encoding: X") for a name canonical_name()
// does not know.
std::string decode(std::string_view bytes, std::string_view encoding, Errors errors = Errors::STRICT);

// Python's UnicodeEncodeError text for str.encode(encoding) of `text` (UTF-8),
// or nullopt when every character can be encoded.
std::optional<std::string> encode_error(std::string_view text, std::string_view encoding);
inline bool can_encode(std::string_view text, std::string_view encoding) {
    return !encode_error(text, encoding).has_value();
}

// The encoding uchardet finds for `bytes`, as a canonical name of ours; nullopt
// when it finds nothing or names an encoding we do not decode.
std::optional<std::string> detect(std::string_view bytes);

}  // namespace common::codecs
