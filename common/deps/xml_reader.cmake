# XML parsing for common/xml_reader.cpp.
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
target_link_libraries(common PUBLIC PkgConfig::PUGIXML)
