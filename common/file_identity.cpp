// See file_identity.hpp.
#include "common/file_identity.hpp"

#include <cstdio>
#include <random>

namespace common {

std::string random_tag() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // Sixteen digits plus the terminating NUL; %016llx pads with zeros, so even 0x2a fills all
    // sixteen.
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
    return tag;
}

}  // namespace common
