# The app through AT-SPI, as a screen reader drives it (Xvfb, private D-Bus
# session, accessibility bus; packages xvfb, dbus, at-spi2-core,
# python3-pyatspi).
if(TARGET velmoravpn-app AND TARGET velmora-backend)
  add_test(NAME app_atspi_test
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/a11y/run-under-session /usr/bin/python3
            ${CMAKE_CURRENT_SOURCE_DIR}/a11y/atspi_test.py
            $<TARGET_FILE:velmoravpn-app> $<TARGET_FILE:velmora-backend>)
  set_tests_properties(app_atspi_test PROPERTIES LABELS "app;a11y" TIMEOUT 180)
endif()
