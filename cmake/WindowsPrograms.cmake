# What each program users run carries on Windows besides its code: a version resource from
# the version the build knows (project(VERSION)), and a test that reads it back from the built
# program. Included by Ostrel.cmake; the functions do nothing in a build for another system.

set(OSTREL_COMPANY "Tavrin")
set(OSTREL_PRODUCT "Vorla Ostrel 3 OS Update")
set(OSTREL_WINDOWS_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
# The resource compiler, for every folder below: a language must be enabled at file scope.
if(OSTREL_OS STREQUAL "windows")
  enable_language(RC)
endif()

# ostrel_windows_version(<target> DESCRIPTION <text> [DPI_AWARE]): the program's version
# resource, with <text> as its description, and the test windows_version_<target> (the build
# machine reads the resource out of the .exe, installer/windows/pe-check.py); DPI_AWARE: the
# test also checks that the program's manifest declares per-monitor DPI awareness (a window
# program; its manifest comes with its other resources).
function(ostrel_windows_version target)
  cmake_parse_arguments(V "DPI_AWARE" "DESCRIPTION" "" ${ARGN})
  if(NOT OSTREL_OS STREQUAL "windows")
    return()
  endif()
  if(NOT V_DESCRIPTION)
    message(FATAL_ERROR "ostrel_windows_version(${target}): no DESCRIPTION")
  endif()
  # Four numbers, as the resource holds them (1.0.0 is 1,0,0,0).
  set(commas "")
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
      list(APPEND commas 0)
    else()
      list(APPEND commas ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  string(REPLACE ";" "," OSTREL_RC_VERSION_COMMAS "${commas}")
  set(OSTREL_RC_VERSION ${PROJECT_VERSION})
  set(OSTREL_RC_COMPANY ${OSTREL_COMPANY})
  set(OSTREL_RC_PRODUCT ${OSTREL_PRODUCT})
  set(OSTREL_RC_DESCRIPTION ${V_DESCRIPTION})
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(OSTREL_RC_NAME ${name})
  set(OSTREL_RC_FILENAME ${name}${CMAKE_EXECUTABLE_SUFFIX})
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${OSTREL_WINDOWS_CMAKE_DIR}/windows/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})

  if(OSTREL_BUILD_TESTS)
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    set(dpi "")
    if(V_DPI_AWARE)
      set(dpi --dpi-aware)
    endif()
    add_test(NAME windows_version_${target}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/installer/windows/pe-check.py
        $<TARGET_FILE:${target}>
        --version ${PROJECT_VERSION} --company ${OSTREL_COMPANY} --product ${OSTREL_PRODUCT}
        --description ${V_DESCRIPTION} ${dpi})
    set_tests_properties(windows_version_${target} PROPERTIES LABELS windows)
  endif()
endfunction()
