/*
 * Hashes a whole text in one OpenSSL call and spells the digest in lower-case hex; the two public
 * functions differ only in the algorithm and error label they pass.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>

#include "common/errors.hpp"

namespace common {

namespace {

std::string hexdigest_of(std::string_view data, const EVP_MD *type, const char *name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr) != 1)
        throw RuntimeError(std::string(name) + " digest failed");
    static const char *HEX = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0x4f gives "4f", and 0x0a keeps its leading zero as "0a".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

std::string md5::hexdigest(std::string_view data) { return hexdigest_of(data, EVP_md5(), "MD5"); }

std::string sha256::hexdigest(std::string_view data) { return hexdigest_of(data, EVP_sha256(), "SHA-256"); }

}  // namespace common
