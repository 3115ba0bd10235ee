# The app's feature modules: one folder under app/, one static library
# velmora_<folder>, and a declared list of the modules it uses.
#
#   velmora_app_module(catalogue USES backend shell base store platform)
#
# A module may use only modules declared before it, so every arrow points
# down and no circle can form; and its files may include only headers of
# itself and of the modules it names (checked at configure time and by the
# test app_module_arrows_test, which reads the same table again).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraAppArrows.cmake)

function(velmora_app_module name)
  cmake_parse_arguments(M "" "DIR" "USES;SOURCES" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(dep IN LISTS M_USES)
    if(NOT TARGET velmora_app_${dep})
      message(FATAL_ERROR "app module '${name}' uses '${dep}', which is not declared below it: "
                          "a module may use only those declared before it")
    endif()
  endforeach()
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${M_DIR}/*.cpp ${M_DIR}/*.h)
  endif()
  add_library(velmora_app_${name} STATIC ${M_SOURCES})
  set_target_properties(velmora_app_${name} PROPERTIES AUTOMOC ON)
  # Type information for the QML tooling (the module Velmora.Core names these classes).
  qt_extract_metatypes(velmora_app_${name})
  target_include_directories(velmora_app_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(dep IN LISTS M_USES)
    target_link_libraries(velmora_app_${name} PUBLIC velmora_app_${dep})
  endforeach()
  velmora_check_app_arrows("${name}" "${M_USES}" "${M_SOURCES}")
  set_property(GLOBAL PROPERTY VELMORA_APP_USES_${name} "${M_USES}")
  set_property(GLOBAL APPEND PROPERTY VELMORA_APP_MODULES ${name})
endfunction()

# Writes the table (one module per line: name, uses, files) for the test.
function(velmora_write_app_module_table file)
  get_property(modules GLOBAL PROPERTY VELMORA_APP_MODULES)
  set(text "")
  foreach(name IN LISTS modules)
    get_target_property(all_sources velmora_app_${name} SOURCES)
    set(sources "")
    foreach(src IN LISTS all_sources)
      if(src MATCHES "^${CMAKE_SOURCE_DIR}/app/.*\\.(cpp|h)$")
        list(APPEND sources ${src})
      endif()
    endforeach()
    get_property(uses GLOBAL PROPERTY VELMORA_APP_USES_${name})
    string(REPLACE ";" "," uses_csv "${uses}")
    string(REPLACE ";" "," sources_csv "${sources}")
    string(APPEND text "${name}|${uses_csv}|${sources_csv}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
