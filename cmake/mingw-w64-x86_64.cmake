# mingw-w64-x86_64.cmake: cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, which std::thread needs). Libraries come from the mingw sysroot (zlib) and from
# the prefix that scripts/test-windows.sh builds (KESTROVA_WINDOWS_PREFIX, by default
# build-windows/deps/prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)
set(CMAKE_AR ${mingw_triple}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${mingw_triple}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries built for Windows: where test-windows.sh puts them unless told otherwise, so a
# later `cmake --build build-windows` that reconfigures still finds them.
if(DEFINED ENV{KESTROVA_WINDOWS_PREFIX})
  set(KESTROVA_WINDOWS_PREFIX "$ENV{KESTROVA_WINDOWS_PREFIX}")
else()
  get_filename_component(KESTROVA_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps/prefix"
                         ABSOLUTE)
endif()

# Look for headers and libraries only in the Windows trees, programs only on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triple} ${KESTROVA_WINDOWS_PREFIX})
list(APPEND CMAKE_PREFIX_PATH ${KESTROVA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the Windows .pc files only, and their static link lines.
set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${mingw_triple}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Every library is linked statically, the C and C++ runtimes and winpthread included, so
# kestrova-cli.exe needs no DLL beyond those of Windows itself.
set(ZLIB_USE_STATIC_LIBS ON)
# Find static archives only (libz.a, not the import library libz.dll.a). The platform files
# reset CMAKE_FIND_LIBRARY_SUFFIXES after this file, so it is set in a rules override read later.
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libraries.cmake)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
