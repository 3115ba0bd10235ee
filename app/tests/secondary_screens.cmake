# The secondary screens' tests: the chat page runs Chromium (Qt WebEngine)
# offscreen, whose sandbox refuses to start as root; it is switched off here,
# for these tests only. The network report connects through the OpenVPN test
# server and runs inside the throw-away desktop session.
foreach(t app_customer_service_screen_test app_network_report_netns_test app_apps_screen_test)
  if(TARGET ${t} AND TARGET velmora-backend)
    add_dependencies(${t} velmora-backend)
    target_compile_definitions(${t} PRIVATE VELMORA_BACKEND_BIN="$<TARGET_FILE:velmora-backend>")
  endif()
endforeach()
if(TARGET app_customer_service_screen_test)
  set_property(TEST app_customer_service_screen_test APPEND PROPERTY ENVIRONMENT
    QTWEBENGINE_DISABLE_SANDBOX=1)
endif()
if(TARGET app_network_report_netns_test)
  target_compile_definitions(app_network_report_netns_test PRIVATE VELMORA_APP_DIR="${CMAKE_BINARY_DIR}/app"
    VELMORA_HARNESS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/ovpn_harness/ovpn-harness")
  add_dependencies(app_network_report_netns_test velmora_core_beside_app)
  set_tests_properties(app_network_report_netns_test PROPERTIES LABELS "app;netns" TIMEOUT 300
    RESOURCE_LOCK ovpn_netns)
endif()
