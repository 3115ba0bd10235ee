# The app's Qt-free Windows platform code in a Windows cross-build (no Qt
# there), run under Wine: the system proxy's backup rules over the registry
# store, read back with Windows' own reg.exe, and the device values.
# Included from the top level there; app/tests/CMakeLists.txt includes every
# *.cmake here, which for Linux builds is nothing.
if(NOT WIN32)
  return()
endif()
set(_app ${CMAKE_SOURCE_DIR}/app)
add_executable(app_system_proxy_test
  ${_app}/tests/system_proxy_test.cc
  ${_app}/tests/system_proxy_desktops_windows.cc
  ${_app}/tests/windows_reg.cc
  ${_app}/connection/system_proxy.cpp
  ${_app}/platform/windows/win_registry_proxy_store.cpp
  ${_app}/platform/windows/app_paths_windows.cpp)
target_link_libraries(app_system_proxy_test PRIVATE GTest::gtest GTest::gtest_main advapi32)
add_test(NAME app_system_proxy_test COMMAND app_system_proxy_test --gtest_brief=1)
set_tests_properties(app_system_proxy_test PROPERTIES LABELS "app;windows" TIMEOUT 300)

add_executable(app_device_values_test
  ${_app}/tests/device_values_windows_test.cc
  ${_app}/tests/windows_reg.cc
  ${_app}/platform/windows/device_values_windows.cpp)
target_link_libraries(app_device_values_test PRIVATE GTest::gtest GTest::gtest_main advapi32)
add_test(NAME app_device_values_test COMMAND app_device_values_test --gtest_brief=1)
set_tests_properties(app_device_values_test PROPERTIES LABELS "app;windows" TIMEOUT 300)
# Both change the registry of the run's one Wine prefix; the device values
# test even the Windows version values that every Wine program started
# meanwhile reads. They take turns.
set_tests_properties(app_system_proxy_test app_device_values_test PROPERTIES RESOURCE_LOCK wine_registry)
