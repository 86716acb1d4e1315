# Picture files for common/image_reader.cpp: libpng, libjpeg-turbo, giflib,
# libwebp and libtiff; BMP through the stb single-file decoder (header only).
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
target_link_libraries(common PUBLIC PNG::PNG JPEG::JPEG GIF::GIF PkgConfig::LIBWEBP)
# TIFF (first page) for the raw pixel reader.
find_package(TIFF REQUIRED)
target_link_libraries(common PUBLIC TIFF::TIFF)
