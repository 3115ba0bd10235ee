# What `cmake --install` puts on a machine and what `cpack -G DEB` packs:
# velmoravpn-app and velmoravpn-core side by side (the app starts the core
# from its own folder), the desktop entry and the app icon in the hicolor
# sizes, painted from the app's logo at build time. Test programs (the
# Psiphon stand-in, the reference backend, tests) are never installed.
include(GNUInstallDirs)

if(TARGET velmoravpn-core)
  install(TARGETS velmoravpn-core RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET velmoravpn-app)
  # Qt's project setup gives installed programs $ORIGIN/../lib; the package
  # ships no libraries of its own, so the system's are the only ones to find.
  set_target_properties(velmoravpn-app PROPERTIES INSTALL_RPATH "")
  install(TARGETS velmoravpn-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/velmoravpn.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(DIRECTORY ${VELMORA_ICON_THEME_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
endif()

# The Debian package's dependencies: the shared libraries the programs link
# (dpkg-shlibdeps), the Qt Quick modules the screens import at run time
# (import QtQuick.Controls -> qml6-module-qtquick-controls), and OpenSSL,
# which Qt's TLS backend loads at run time. The package test checks that
# every library the running app has loaded comes with these.
set(velmora_runtime_depends libssl3)
if(TARGET velmoravpn-app)
  file(GLOB_RECURSE velmora_qml_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/qml/*.qml)
  foreach(f ${velmora_qml_sources})
    file(STRINGS ${f} velmora_imports REGEX "^import +Qt[A-Za-z0-9.]*")
    foreach(line ${velmora_imports})
      string(REGEX REPLACE "^import +(Qt[A-Za-z0-9.]*).*" "\\1" module "${line}")
      string(TOLOWER "${module}" module)
      string(REPLACE "." "-" module "${module}")
      list(APPEND velmora_runtime_depends qml6-module-${module})
    endforeach()
  endforeach()
endif()
# Modules Qt loads behind those imports that Debian's packages do not pull in
# themselves: QtQuick brings QtQml's WorkerScript, the controls' styles are
# written with QtQuick.Templates.
if("qml6-module-qtquick" IN_LIST velmora_runtime_depends)
  list(APPEND velmora_runtime_depends qml6-module-qtqml-workerscript)
endif()
if("qml6-module-qtquick-controls" IN_LIST velmora_runtime_depends)
  list(APPEND velmora_runtime_depends qml6-module-qtquick-templates)
endif()
list(REMOVE_DUPLICATES velmora_runtime_depends)
list(SORT velmora_runtime_depends)
list(JOIN velmora_runtime_depends ", " velmora_runtime_depends)

set(VELMORA_PACKAGE_CONTACT "VelmoraVPN developers <dev@velmora.test>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_NAME velmoravpn)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELMORA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VPN client that needs no drivers or admin rights")
set(CPACK_PACKAGE_DESCRIPTION "VelmoraVPN connects through an OpenVPN server without a virtual adapter, \
route changes or admin rights: velmoravpn-core speaks OpenVPN in user space and offers the tunnel as a \
local SOCKS5 and HTTP proxy, and velmoravpn-app points the desktop's proxy settings at it.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${velmora_runtime_depends}")
# The desktop's proxy settings: GNOME's schemas, KDE's config programs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gsettings-desktop-schemas")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libkf5config-bin")
include(CPack)
