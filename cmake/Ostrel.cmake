# Shared build settings for every target of the project.

set(OSTREL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

if(OSTREL_SANITIZE)
  add_compile_options(-fsanitize=${OSTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OSTREL_SANITIZE})
endif()

# The fuzz build: every target gets libFuzzer's coverage instrumentation and the address and
# undefined-behaviour sanitizers; only the executables in fuzz/ link the fuzzer's main.
if(OSTREL_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OSTREL_BUILD_FUZZERS needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# ostrel_target(<target>): warnings (as errors unless OSTREL_WERROR is off) and the vendor id.
function(ostrel_target target)
  target_compile_options(${target} PRIVATE ${OSTREL_WARNINGS})
  if(OSTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_definitions(${target} PRIVATE OSTREL_VENDOR_ID=${OSTREL_VENDOR_ID})
endfunction()

# ostrel_test(<name> SOURCES ... LIBS ... [WX] [TIMEOUT s] [LABELS ...] [ENV ...])
# One gtest executable; its cases are discovered when ctest runs (not at build time, so
# sanitizer builds never run the binary during the build). WX: the test runs inside an
# initialised wxBase with an event loop helper (tests/support), instead of gtest's own main.
#
# The Windows build leaves out a suite whose libraries of ours (ostrel_*) are not built for
# Windows yet (OSTREL_WINDOWS_AREAS), and says so; a CMakeLists.txt that sets more properties
# on the suite afterwards asks if(TARGET ...) first.
function(ostrel_test name)
  cmake_parse_arguments(T "WX" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(OSTREL_OS STREQUAL "windows")
    set(absent "")
    foreach(lib ${T_LIBS})
      if(lib MATCHES "^ostrel_" AND NOT TARGET ${lib})
        list(APPEND absent ${lib})
      endif()
    endforeach()
    if(absent)
      message(STATUS "Windows: ${name} left out (not built for Windows yet: ${absent})")
      set_property(GLOBAL APPEND PROPERTY OSTREL_SUITES_LEFT_OUT ${name})
      return()
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  ostrel_target(${name})
  if(T_WX)
    target_link_libraries(${name} PRIVATE ${T_LIBS} ostrel_test_wx GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  # The programs' texts are their English ones under the C locale, whatever the language of
  # whoever runs the tests (LANGUAGE does not count under "C"). One value: discovery flattens
  # lists.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT_MODIFICATION LC_ALL=set:C)
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  # Listing the cases under Wine may have to wait for Wine's first start.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  if(T_LABELS)
    ostrel_test_labels(${name} ${T_LABELS})
  endif()
endfunction()

# ostrel_test_labels(<gtest executable> <labels...>): puts the labels on every discovered case.
# Discovery flattens list-valued properties (only the first label would stick), so the labels
# are set by a script ctest runs after the discovery. A suite labelled tsan is also added to
# the target tsan-suites, which the ThreadSanitizer build builds: the label is the only list.
function(ostrel_test_labels name)
  set(label_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(GENERATE OUTPUT "${label_script}" CONTENT
       "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARGN}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_script}")
  if("tsan" IN_LIST ARGN)
    if(NOT TARGET tsan-suites)
      add_custom_target(tsan-suites)
    endif()
    add_dependencies(tsan-suites ${name})
  endif()
endfunction()

# ostrel_library(<name> GLOBS <globs...> [EXCLUDE <files...>] LIBS ...): a static library of
# every .cpp the globs find, less the EXCLUDE files (compiled by another library), with the
# project root as include root. Globs that find nothing are an error.
function(ostrel_library name)
  cmake_parse_arguments(L "" "" "GLOBS;EXCLUDE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${L_GLOBS})
  if(L_EXCLUDE)
    list(REMOVE_ITEM sources ${L_EXCLUDE})
  endif()
  if(NOT sources)
    message(FATAL_ERROR "ostrel_library(${name}): no sources in ${L_GLOBS}")
  endif()
  add_library(${name} STATIC ${sources})
  ostrel_target(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# Version resources of the Windows programs.
include(${CMAKE_CURRENT_LIST_DIR}/WindowsPrograms.cmake)
