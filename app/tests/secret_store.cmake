# The session token against a real secret store: an unlocked gnome-keyring
# in a private D-Bus session, and a private bus with no secret service. The
# plain app_secret_store_test (VELMORA_SECRET_STORE=file) covers the store
# file alone.
find_program(VELMORA_DBUS_RUN_SESSION dbus-run-session)
find_program(VELMORA_GNOME_KEYRING gnome-keyring-daemon)
if(TARGET app_secret_store_test AND VELMORA_DBUS_RUN_SESSION AND VELMORA_GNOME_KEYRING)
  foreach(mode keyring none)
    add_test(NAME app_secret_store_${mode}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/secret_session.sh ${mode} $<TARGET_FILE:app_secret_store_test>)
    set_tests_properties(app_secret_store_${mode} PROPERTIES
      LABELS app
      TIMEOUT 120
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endforeach()
endif()
