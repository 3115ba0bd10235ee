# The backend-facing tests run against tools/backend on a free loopback port.
foreach(t app_api_services_test app_auth_test app_device_service_test app_scopes_test app_screens_test
          app_popup_service_test app_update_service_test app_notice_dialogs_test app_accounts_screens_test)
  if(TARGET ${t} AND TARGET velmora-backend)
    add_dependencies(${t} velmora-backend)
    target_compile_definitions(${t} PRIVATE VELMORA_BACKEND_BIN="$<TARGET_FILE:velmora-backend>")
  endif()
endforeach()
if(TARGET app_device_service_test)
  target_link_libraries(app_device_service_test PRIVATE sqlite3)
endif()

# The screenshots show the catalogue of the reference backend.
if(TARGET velmora_screenshots AND TARGET velmora-backend)
  add_dependencies(velmora_screenshots velmora-backend)
  # The connection states are said by scripted tunnel programs.
  target_link_libraries(velmora_screenshots PRIVATE velmora_app_testsupport)
  target_compile_definitions(velmora_screenshots PRIVATE VELMORA_BACKEND_BIN="$<TARGET_FILE:velmora-backend>")
endif()
