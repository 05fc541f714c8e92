# Cross build for 64-bit Windows with MinGW-w64 (posix threads), tested under wine64.
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#         -DOSTREL_WINDOWS_PREFIX=<prefix built by scripts/windows.sh>
#
# OSTREL_WINDOWS_PREFIX holds the dependencies built for Windows (wxMSW and its wx-config,
# zlib, libpng, expat, googletest, nlohmann-json); without it, the last prefix
# scripts/windows.sh built is used. The programs are linked statically (libgcc, libstdc++,
# winpthread): each .exe runs alone. ctest and the test discovery run them under Wine
# through scripts/wine-run.sh, in OSTREL_WINEPREFIX (or in $WINEPREFIX when it is set).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSTREL_WINDOWS_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${OSTREL_WINDOWS_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTREL_WINDOWS_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTREL_WINDOWS_HOST}-windres)
set(CMAKE_AR ${OSTREL_WINDOWS_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${OSTREL_WINDOWS_HOST}-ranlib CACHE FILEPATH "")

if(NOT OSTREL_WINDOWS_PREFIX)
  if(DEFINED ENV{OSTREL_WINDOWS_PREFIX})
    set(OSTREL_WINDOWS_PREFIX "$ENV{OSTREL_WINDOWS_PREFIX}")
  elseif(DEFINED ENV{OSTREL_WINDOWS_CACHE})
    set(OSTREL_WINDOWS_PREFIX "$ENV{OSTREL_WINDOWS_CACHE}/deps-current")
  else()
    set(OSTREL_WINDOWS_PREFIX "$ENV{HOME}/.cache/ostrel3-update/windows/deps-current")
  endif()
endif()
get_filename_component(OSTREL_WINDOWS_PREFIX "${OSTREL_WINDOWS_PREFIX}" REALPATH)
if(NOT EXISTS "${OSTREL_WINDOWS_PREFIX}/bin/wx-config")
  message(FATAL_ERROR "No Windows dependency prefix at ${OSTREL_WINDOWS_PREFIX}: "
                      "run scripts/windows.sh --deps-only, or pass -DOSTREL_WINDOWS_PREFIX=...")
endif()
set(OSTREL_WINDOWS_PREFIX "${OSTREL_WINDOWS_PREFIX}" CACHE PATH "Dependencies built for Windows" FORCE)
# try_compile projects see the same variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WINDOWS_PREFIX)

# Libraries, headers and CMake packages only from the prefix and the MinGW runtime; programs
# (wx-config, the host's tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${OSTREL_WINDOWS_PREFIX}" /usr/${OSTREL_WINDOWS_HOST})
set(CMAKE_PREFIX_PATH "${OSTREL_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(wxWidgets_CONFIG_EXECUTABLE "${OSTREL_WINDOWS_PREFIX}/bin/wx-config" CACHE FILEPATH "" FORCE)
# pkg-config, where a find still uses it, sees only the prefix.
set(ENV{PKG_CONFIG_LIBDIR} "${OSTREL_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Self-contained executables: no libgcc, libstdc++ or winpthread DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Every .exe the build or the tests run goes through Wine.
get_filename_component(_ostrel_tree "${CMAKE_CURRENT_LIST_DIR}/../.." REALPATH)
if(NOT OSTREL_WINEPREFIX)
  set(OSTREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
endif()
set(OSTREL_WINEPREFIX "${OSTREL_WINEPREFIX}" CACHE PATH "Wine prefix the tests run in (WINEPREFIX wins)")
set(CMAKE_CROSSCOMPILING_EMULATOR "${_ostrel_tree}/scripts/wine-run.sh;${OSTREL_WINEPREFIX}")
unset(_ostrel_tree)
