# The desktop integration test makes a QApplication (the tray icon's menu is
# a widget) and plays the desktop's D-Bus services with QtDBus.
if(TARGET app_desktop_integration_test)
  target_link_libraries(app_desktop_integration_test PRIVATE Qt6::Widgets Qt6::DBus)
  set_tests_properties(app_desktop_integration_test PROPERTIES LABELS "app;desktop")
endif()
