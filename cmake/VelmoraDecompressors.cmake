# velmora_compile_decompressors(<target>)
# Compiles the LZO and LZ4 libraries from Debian's lzo2 and lz4 source
# packages (unpacked by scripts/setup.d/compression-sources.sh) into
# <target>, whose users get their headers. The Windows cross-build links
# them this way; the decompression fuzzer compiles them in so that its
# coverage and the sanitizers reach into them. Linux links liblzo2-dev and
# liblz4-dev otherwise.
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

function(velmora_compile_decompressors target)
  _velmora_source_package(VELMORA_LZO2_SOURCE_DIR lzo2 src/lzo1x_d2.c)
  _velmora_source_package(VELMORA_LZ4_SOURCE_DIR lz4 lib/lz4.c)
  file(GLOB _lzo ${VELMORA_LZO2_SOURCE_DIR}/src/*.c)
  set(_sources ${_lzo} ${VELMORA_LZ4_SOURCE_DIR}/lib/lz4.c)
  target_sources(${target} PRIVATE ${_sources})
  # Third-party C: keep its warnings out of our build logs.
  set_source_files_properties(${_sources} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-w")
  target_include_directories(${target} SYSTEM PUBLIC
    ${VELMORA_LZO2_SOURCE_DIR}/include ${VELMORA_LZ4_SOURCE_DIR}/lib)
  target_include_directories(${target} PRIVATE ${VELMORA_LZO2_SOURCE_DIR})
endfunction()
