# Charset detection for the text loaders (common/codecs.cpp).
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
target_link_libraries(common PUBLIC PkgConfig::UCHARDET)
