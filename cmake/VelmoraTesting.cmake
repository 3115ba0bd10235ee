# velmora_add_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
# One GoogleTest binary; each TEST becomes its own CTest entry. In a
# cross-build the binary is one CTest entry run through the emulator (Wine):
# a Wine start per test case would cost more than the tests. The target
# `tests_<label>` builds every such binary of a label, so a tree that runs
# only `ctest -L engine` (the sanitizer build) compiles only those.
include(GoogleTest)

function(velmora_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  foreach(label ${labels})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${name})
  endforeach()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens a list given in PROPERTIES (only the first
  # label would stick), so the labels are set from a second include file that
  # runs after the discovered tests are defined.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${labels}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# velmora_add_fuzzer(<name> SOURCES <files...> LIBS <libs...>)
# libFuzzer target, built only with -DVELMORA_FUZZ=ON under clang. Each one
# is also a CTest entry "<name>_smoke" (label fuzz): a few seconds on its seed
# corpus (tests/fuzz/make_seeds.py), so a target that no longer builds or
# crashes on its seeds fails the tests; long runs are scripts/fuzz. The
# target velmora_fuzzers builds them all.
set(VELMORA_FUZZ_SMOKE_SECONDS 4 CACHE STRING "Seconds each fuzz target runs as a test")
function(velmora_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${VELMORA_SANITIZE_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  if(NOT TARGET velmora_fuzzers)
    add_custom_target(velmora_fuzzers)
  endif()
  add_dependencies(velmora_fuzzers ${name})
  add_test(NAME ${name}_smoke
    COMMAND ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzzer $<TARGET_FILE:${name}> ${name}
            ${VELMORA_FUZZ_SMOKE_SECONDS} ${CMAKE_BINARY_DIR}/fuzz)
  set_tests_properties(${name}_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
