# Legacy ".xls" workbooks are read through libfreexl.
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
target_link_libraries(docmill_logic PUBLIC PkgConfig::FREEXL)
