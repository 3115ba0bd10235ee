# The Windows core end to end, in a Windows cross-build: the Linux test
# program of this folder (from the Linux build in VELMORA_HOST_BUILD_DIR)
# starts velmoravpn-core.exe under Wine against the real OpenVPN server in
# its namespace, and fetches through the core's proxy with the host's curl.
set(VELMORA_HOST_BUILD_DIR "" CACHE PATH "Linux build folder holding tests/core_e2e/core_e2e_netns_test")
if(VELMORA_HOST_BUILD_DIR AND TARGET velmoravpn-core)
  add_test(NAME core_e2e_wine
    COMMAND ${VELMORA_HOST_BUILD_DIR}/tests/core_e2e/core_e2e_netns_test --gtest_brief=1
            --gtest_filter=*ConnectsAndProxiesByName*:*ConfigInAFolderWithAChineseName*)
  set_tests_properties(core_e2e_wine PROPERTIES
    ENVIRONMENT "VELMORA_CORE_EXE=$<TARGET_FILE:velmoravpn-core>;VELMORA_CORE_RUNNER=${CMAKE_SOURCE_DIR}/scripts/wine-run"
    LABELS "netns;windows" TIMEOUT 900 RESOURCE_LOCK ovpn_netns)
endif()
