# Dependencies of a cross-build (cmake/mingw-w64.cmake) from the same Debian
# packages as the Linux build: GoogleTest compiled from its sources
# (googletest), the header-only Boost and nlohmann-json from the Linux
# headers, and cpp-httplib's single header from its source package
# (scripts/setup.d/cpp-httplib-source.sh). Only those headers are put on the
# include path, never the rest of /usr/include.
set(VELMORA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian's googletest)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VELMORA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest)  # newer googletest defines them itself
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

set(_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_headers})
set(_httplib_default /var/cache/velmoravpn/cpp-httplib/src)
if(NOT EXISTS ${_httplib_default}/httplib.h)
  set(_httplib_default ${CMAKE_SOURCE_DIR}/build-deps/cpp-httplib/src)
endif()
set(VELMORA_HTTPLIB_SOURCE_DIR ${_httplib_default} CACHE PATH "Unpacked cpp-httplib source package")
foreach(h /usr/include/boost /usr/include/nlohmann ${VELMORA_HTTPLIB_SOURCE_DIR}/httplib.h)
  if(NOT EXISTS ${h})
    message(FATAL_ERROR "${h} missing: run scripts/setup")
  endif()
  get_filename_component(_name ${h} NAME)
  file(CREATE_LINK ${h} ${_headers}/${_name} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${_headers})

# cpp-httplib header-only, in place of the Linux build's pkg-config target,
# with TLS through the cross-built OpenSSL and the Windows certificate store.
add_library(PkgConfig::VELMORA_FRAME_HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::VELMORA_FRAME_HTTPLIB PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ws2_32;crypt32")

# The data channel's decompressors, compiled from Debian's lzo2 and lz4 source
# packages in place of the Linux build's liblzo2-dev and liblz4-dev.
include(VelmoraDecompressors)
add_library(velmora_decompressors STATIC)
velmora_compile_decompressors(velmora_decompressors)
foreach(_lib LZO2 LZ4)
  add_library(PkgConfig::VELMORA_${_lib} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::VELMORA_${_lib} PROPERTIES
    INTERFACE_LINK_LIBRARIES velmora_decompressors)
endforeach()
