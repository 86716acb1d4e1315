# Document dates: poppler's C++ interface reads a PDF's document information.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
target_link_libraries(docmill_logic PUBLIC PkgConfig::POPPLER_CPP)
# libxml2 judges the package parts' well-formedness. Its headers reach only the
# one unit that uses them (kept out of the unity batches, whose other units
# would otherwise carry its macros and include path).
pkg_check_modules(LIBXML2 REQUIRED libxml-2.0)
set_source_files_properties(dates/well_formed.cpp DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                            PROPERTIES INCLUDE_DIRECTORIES "${LIBXML2_INCLUDE_DIRS}")
no_unity(dates/well_formed.cpp)
target_link_libraries(docmill_logic PUBLIC ${LIBXML2_LINK_LIBRARIES})
