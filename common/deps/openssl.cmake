# MD5, SHA-1 and the name-based UUIDs built on them come from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(common PUBLIC OpenSSL::Crypto)
