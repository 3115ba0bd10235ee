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

# The data channel's decompressors, compiled from Debian's lzo2 and lz4
# source packages (scripts/setup.d/compression-sources.sh) in place of the
# Linux build's liblzo2-dev and liblz4-dev.
function(_velmora_source_package var name marker)
  set(_default /var/cache/velmoravpn/${name}/src)
  if(NOT EXISTS ${_default}/${marker})
    set(_default ${CMAKE_SOURCE_DIR}/build-deps/${name}/src)
  endif()
  set(${var} ${_default} CACHE PATH "Unpacked ${name} source package")
  if(NOT EXISTS ${${var}}/${marker})
    message(FATAL_ERROR "${name} source not found in '${${var}}': run scripts/setup")
  endif()
endfunction()
_velmora_source_package(VELMORA_LZO2_SOURCE_DIR lzo2 src/lzo1x_d2.c)
_velmora_source_package(VELMORA_LZ4_SOURCE_DIR lz4 lib/lz4.c)

file(GLOB _lzo_sources ${VELMORA_LZO2_SOURCE_DIR}/src/*.c)
add_library(velmora_lzo2 STATIC ${_lzo_sources})
target_include_directories(velmora_lzo2 SYSTEM PUBLIC ${VELMORA_LZO2_SOURCE_DIR}/include)
target_include_directories(velmora_lzo2 PRIVATE ${VELMORA_LZO2_SOURCE_DIR})
add_library(velmora_lz4 STATIC ${VELMORA_LZ4_SOURCE_DIR}/lib/lz4.c)
target_include_directories(velmora_lz4 SYSTEM PUBLIC ${VELMORA_LZ4_SOURCE_DIR}/lib)
# Third-party C: keep its warnings out of our build logs.
set_target_properties(velmora_lzo2 velmora_lz4 PROPERTIES COMPILE_OPTIONS "-w")
add_library(PkgConfig::VELMORA_LZO2 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::VELMORA_LZO2 PROPERTIES INTERFACE_LINK_LIBRARIES velmora_lzo2)
add_library(PkgConfig::VELMORA_LZ4 INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::VELMORA_LZ4 PROPERTIES INTERFACE_LINK_LIBRARIES velmora_lz4)
