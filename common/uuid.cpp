/*
 * Derives a 16-byte identifier from a namespace and a name by hashing both with SHA-1, so equal
 * inputs give equal identifiers, and writes identifiers as text.
 */
#include "common/uuid.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace common::uuid {

Bytes uuid5(const Bytes &ns, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, ns.data(), ns.size()) == 1 &&
              EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1;
    // Freed before the throw, so a failed digest leaks nothing; a null context is accepted here.
    EVP_MD_CTX_free(ctx);
    if (!ok || len < 16) throw std::runtime_error("SHA-1 digest failed");
    Bytes id{};
    // SHA-1 yields 20 bytes; the last four are dropped to fit the identifier.
    for (size_t i = 0; i < id.size(); ++i) id[i] = digest[i];
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x50);  // version 5
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

std::string to_string(const Bytes &id) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[id[i] >> 4];
        out += HEX[id[i] & 0x0F];
    }
    return out;
}

}  // namespace common::uuid
