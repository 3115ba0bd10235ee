# velmoravpn-core: the process frame (command line, events, supervisor) and
# the local proxy. Included from core/CMakeLists.txt.
set(_frame ${CMAKE_CURRENT_LIST_DIR})

# Per-OS files: *_win.cc on Windows, *_posix.cc elsewhere.
if(WIN32)
  set(_os win)
else()
  set(_os posix)
endif()

# The local proxy.
add_library(core_proxy STATIC
  ${_frame}/proxy/tcp.cc
  ${_frame}/proxy/socket_stream.cc
  ${_frame}/proxy/proxy.cc
  ${_frame}/proxy/http_codec.cc
  ${_frame}/proxy/http_proxy.cc
  ${_frame}/proxy/http_transport.cc
  ${_frame}/proxy/tls_stream.cc
  ${_frame}/proxy/system_roots_${_os}.cc)
target_link_libraries(core_proxy PUBLIC core_tunnel_net engine_runtimex engine_model engine_bytesx engine_networkio OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
if(WIN32)
  target_link_libraries(core_proxy PUBLIC ws2_32 mswsock crypt32)
endif()

# Everything of the process but main() and the session runner.
add_library(core_frame STATIC
  ${_frame}/events.cc
  ${_frame}/session_settings.cc
  ${_frame}/supervisor.cc
  ${_frame}/command_line_${_os}.cc)
target_link_libraries(core_frame PUBLIC core_proxy core_netwatch engine_tlssession engine_model engine_runtimex Threads::Threads)
if(WIN32)
  target_link_libraries(core_frame PUBLIC shell32)
endif()

add_executable(velmoravpn-core ${_frame}/main.cc ${_frame}/session_runner.cc ${_frame}/roamer.cc)
target_link_libraries(velmoravpn-core PRIVATE core_frame core_netstack core_netwatch engine_tunnel)
if(WIN32)
  # No console window when the app starts it.
  set_target_properties(velmoravpn-core PROPERTIES WIN32_EXECUTABLE ON)
endif()

velmora_add_gtest(core_frame_test
  SOURCES ${_frame}/events_test.cc ${_frame}/session_settings_test.cc ${_frame}/supervisor_test.cc
  LIBS core_frame
  LABELS unit engine)

# The fuzzer sees coverage only of code compiled into its own target, so the
# proxy's sources are compiled in rather than linked from core_proxy.
velmora_add_fuzzer(core_proxy_fuzz
  SOURCES ${_frame}/proxy/proxy_fuzz.cc
          ${_frame}/stream.cc ${_frame}/tunnel_net.cc ${_frame}/loop_thread.cc ${_frame}/proxy/tcp.cc
          ${_frame}/proxy/socket_stream.cc
          ${_frame}/proxy/proxy.cc ${_frame}/proxy/http_codec.cc ${_frame}/proxy/http_proxy.cc
          ${_frame}/proxy/http_transport.cc ${_frame}/proxy/tls_stream.cc
          ${_frame}/proxy/system_roots_${_os}.cc
  LIBS engine_runtimex engine_model engine_bytesx engine_networkio OpenSSL::SSL OpenSSL::Crypto)

if(NOT TARGET PkgConfig::VELMORA_FRAME_HTTPLIB)  # a cross-build defines its own
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VELMORA_FRAME_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
endif()
velmora_add_gtest(core_proxy_test
  SOURCES ${_frame}/proxy/proxy_test.cc ${_frame}/proxy/http_transport_test.cc
          ${_frame}/proxy/system_roots_test.cc
          ${_frame}/proxy/test_util.cc ${_frame}/proxy/test_cert.cc ${_frame}/proxy/test_cert_${_os}.cc
  LIBS core_proxy PkgConfig::VELMORA_FRAME_HTTPLIB
  LABELS unit engine proxy)
