# The system proxy's backup rules (Qt-free, GoogleTest) over the in-memory
# store and the real GNOME and KDE stores in a throw-away desktop session.
add_executable(app_system_proxy_test
  ${CMAKE_CURRENT_SOURCE_DIR}/system_proxy_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/system_proxy_desktops_linux.cc
  ${CMAKE_SOURCE_DIR}/app/connection/system_proxy.cpp
  ${CMAKE_SOURCE_DIR}/app/platform/linux/linux_proxy_stores.cpp
  ${CMAKE_SOURCE_DIR}/app/platform/linux/app_paths_linux.cpp)
target_link_libraries(app_system_proxy_test PRIVATE PkgConfig::VELMORA_GIO GTest::gtest GTest::gtest_main)
add_test(NAME app_system_proxy_test
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-desktop-session -- $<TARGET_FILE:app_system_proxy_test>)
set_tests_properties(app_system_proxy_test PROPERTIES LABELS "app;desktop" TIMEOUT 120)
