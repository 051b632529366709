# zandrel_package([OWN_PCH] [DEPS pkg...] [LIBS target...] [TEST_LIBS target...]
#                 [TEST_LABELS label...])
#
# Declares the package of the calling folder. The folder src/osn/rde becomes the static library
# zandrel_osn_rde built from every *.cpp of the folder except *_test.cpp; DEPS names other
# packages by path ("errors", "osn/rde"). The *_test.cpp files become the test program
# test_osn_rde, registered with CTest.
function(zandrel_package_target out path)
  string(REPLACE "/" "_" name "${path}")
  set(${out} "zandrel_${name}" PARENT_SCOPE)
endfunction()

# Precompiled headers, built once and reused by every package and test target.
if(NOT TARGET zandrel_pch)
  add_library(zandrel_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(zandrel_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(zandrel_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.hpp)
  if(ZANDREL_BUILD_TESTS)
    add_library(zandrel_pch_test STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(zandrel_pch_test PUBLIC nlohmann_json::nlohmann_json fmt::fmt
                          GTest::gtest GTest::gmock)
    target_precompile_headers(zandrel_pch_test PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/test.hpp)
    # Test programs are compiled without optimisation: they are built far more often than run
    # for long, and the code under test keeps the project's flags.
    target_compile_options(zandrel_pch_test PRIVATE -O0 -g1)
  endif()
endif()

function(zandrel_package)
  cmake_parse_arguments(P "OWN_PCH" "" "DEPS;LIBS;TEST_LIBS;TEST_LABELS;EXTRA_SOURCES" ${ARGN})
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(rel MATCHES "^\\.\\./")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  zandrel_package_target(target "${rel}")
  string(REPLACE "/" "_" short "${rel}")

  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  list(APPEND sources ${P_EXTRA_SOURCES})

  set(dep_targets)
  foreach(dep IN LISTS P_DEPS)
    zandrel_package_target(dep_target "${dep}")
    list(APPEND dep_targets ${dep_target})
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    # OWN_PCH: the package sets flags of its own and precompiles its headers itself.
    if(NOT P_OWN_PCH)
      target_precompile_headers(${target} REUSE_FROM zandrel_pch)
    endif()
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${dep_targets} ${P_LIBS} nlohmann_json::nlohmann_json
                          fmt::fmt Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${dep_targets} ${P_LIBS} nlohmann_json::nlohmann_json
                          fmt::fmt Threads::Threads)
  endif()
  set(ZANDREL_PACKAGE_TARGET ${target} PARENT_SCOPE)

  if(tests AND ZANDREL_BUILD_TESTS)
    set(test_target test_${short})
    add_executable(${test_target} ${tests})
    target_precompile_headers(${test_target} REUSE_FROM zandrel_pch_test)
    target_compile_options(${test_target} PRIVATE -O0 -g1)
    target_link_libraries(${test_target} PRIVATE ${target} ${P_TEST_LIBS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    # One label per test program: "unit" unless the package names its own (such as "e2e").
    # (A list would be split into separate property arguments on its way to CTest.)
    set(label unit)
    if(P_TEST_LABELS)
      list(GET P_TEST_LABELS 0 label)
    endif()
    gtest_discover_tests(${test_target} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${label} TIMEOUT ${ZANDREL_TEST_TIMEOUT})
    set(ZANDREL_PACKAGE_TEST ${test_target} PARENT_SCOPE)
  endif()
endfunction()

# zandrel_embed(target file symbol)
#
# Builds the bytes of `file` (relative to the calling folder) into `target`. The generated
# header "embedded/<symbol>.hpp" declares zandrel::embedded::<symbol>(), which returns the bytes
# as a std::string_view; the generated source is made again whenever the file changes.
set(ZANDREL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
function(zandrel_embed target file symbol)
  get_filename_component(input "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out_dir "${CMAKE_BINARY_DIR}/generated/embedded")
  file(MAKE_DIRECTORY "${out_dir}")
  file(CONFIGURE OUTPUT "${out_dir}/${symbol}.hpp" CONTENT
"// Generated from ${file}: its bytes, built into the program.
#pragma once

#include <string_view>

namespace zandrel::embedded {
std::string_view ${symbol}();
}  // namespace zandrel::embedded
")
  add_custom_command(
    OUTPUT "${out_dir}/${symbol}.cpp"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out_dir}/${symbol}.cpp
            -DSYMBOL=${symbol} -P ${ZANDREL_EMBED_SCRIPT}
    DEPENDS "${input}" "${ZANDREL_EMBED_SCRIPT}"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_dir}/${symbol}.cpp")
endfunction()
