# Checks that the app's modules include only what they declare (see
# VelmoraAppModule.cmake). Included at configure time; also a script:
#   cmake -DTABLE=<build>/app/app_modules.txt -P VelmoraAppArrows.cmake
# reads the table the configuration wrote (name|uses|files per line) and
# checks every file again, and that each module uses only modules above it
# in the table.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.20)  # IN_LIST; lists keep empty elements (a module using none)
endif()

# The module owning an included path: "app/<folder>/..." is <folder>,
# "app/<file>" the composition root ("root").
function(velmora_app_module_of path out)
  if(path MATCHES "^app/([a-z_0-9]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} root PARENT_SCOPE)
  endif()
endfunction()

# Appends to `out` one line per include of `sources` that `name` may not use.
function(velmora_app_arrow_errors name uses sources out)
  set(errors "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|h)$" OR NOT EXISTS ${src})
      continue()
    endif()
    file(STRINGS ${src} lines REGEX "^#include \"app/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "\"(app/[^\"]+)\"" _ "${line}")
      set(inc ${CMAKE_MATCH_1})
      velmora_app_module_of(${inc} owner)
      if(NOT owner STREQUAL name AND NOT owner IN_LIST uses)
        string(APPEND errors "  ${src} includes ${inc}: module '${name}' does not use '${owner}'\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()

function(velmora_check_app_arrows name uses sources)
  velmora_app_arrow_errors("${name}" "${uses}" "${sources}" errors)
  if(errors)
    message(FATAL_ERROR "An app module includes a module it does not declare (USES):\n${errors}"
                        "Move the code down, or hand the dependency in from the composition root.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT TABLE OR NOT EXISTS ${TABLE})
    message(FATAL_ERROR "no module table: pass -DTABLE=<build>/app/app_modules.txt")
  endif()
  file(STRINGS ${TABLE} rows)
  set(declared "")
  set(errors "")
  foreach(row IN LISTS rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 uses)
    list(GET fields 2 sources)
    string(REPLACE "," ";" uses "${uses}")
    string(REPLACE "," ";" sources "${sources}")
    foreach(dep IN LISTS uses)
      if(NOT dep IN_LIST declared)
        string(APPEND errors "  module '${name}' uses '${dep}', which is not declared below it\n")
      endif()
    endforeach()
    velmora_app_arrow_errors("${name}" "${uses}" "${sources}" more)
    string(APPEND errors "${more}")
    list(APPEND declared ${name})
  endforeach()
  list(LENGTH declared count)
  if(errors)
    message(FATAL_ERROR "App module arrows that run back up or are not declared:\n${errors}")
  endif()
  message(STATUS "${count} app modules; every include is declared and points down")
endif()
