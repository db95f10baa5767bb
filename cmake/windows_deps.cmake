# Dependencies of the Windows cross build. libcurl, OpenSSL, libarchive and
# GoogleTest are static builds under QUILLON_MINGW_PREFIX (scripts/build-windows.sh);
# Boost and nlohmann-json are header-only and come from QUILLON_HOST_HEADERS,
# a folder that holds only links to Debian's `boost` and `nlohmann` folders.
set(QUILLON_MINGW_PREFIX "" CACHE PATH "Prefix of the static MinGW-w64 dependencies")
set(QUILLON_HOST_HEADERS "" CACHE PATH "Folder with links to the Boost and nlohmann headers")
if(NOT QUILLON_MINGW_PREFIX OR NOT QUILLON_HOST_HEADERS)
  message(FATAL_ERROR "the Windows build is configured by scripts/build-windows.sh")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${QUILLON_MINGW_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${QUILLON_MINGW_PREFIX})

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${QUILLON_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${QUILLON_HOST_HEADERS})

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${QUILLON_MINGW_PREFIX})
find_package(OpenSSL REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)
# zlib linked in, not zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG)

add_library(LibArchive::LibArchive STATIC IMPORTED)
set_target_properties(LibArchive::LibArchive PROPERTIES
  IMPORTED_LOCATION ${QUILLON_MINGW_PREFIX}/lib/libarchive_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${QUILLON_MINGW_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;bcrypt")
