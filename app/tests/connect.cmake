# The launcher and connection tests start real programs: the core beside the
# app, the Psiphon stand-in (tests/psiphon_standin) and the core with a fake
# session (tests/core_process).
foreach(t app_vpn_launcher_test app_home_controller_test app_connect_netns_test
    app_desktop_integration_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE VELMORA_APP_DIR="${CMAKE_BINARY_DIR}/app"
      VELMORA_FAKE_CORE_BIN="$<TARGET_FILE:core_process_fake_core>"
      VELMORA_HARNESS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/ovpn_harness/ovpn-harness")
    add_dependencies(${t} velmoravpn-psiphon core_process_fake_core velmora_core_beside_app)
    if(TARGET velmora-backend)
      add_dependencies(${t} velmora-backend)
      target_compile_definitions(${t} PRIVATE VELMORA_BACKEND_BIN="$<TARGET_FILE:velmora-backend>")
    endif()
  endif()
endforeach()
if(TARGET app_connect_netns_test)
  set_tests_properties(app_connect_netns_test PROPERTIES LABELS "app;netns" TIMEOUT 300 RESOURCE_LOCK ovpn_netns)
endif()
