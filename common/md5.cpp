/*
 * Computes a digest with OpenSSL's one-shot EVP call and spells it out as hexadecimal text.
 */
#include "common/md5.hpp"

#include <openssl/evp.h>

#include "common/errors.hpp"

namespace common::md5 {

std::string hexdigest(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw RuntimeError("MD5 digest failed");
    static const char *HEX = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: a byte of 0x4f gives "4" and then "f".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

}  // namespace common::md5
