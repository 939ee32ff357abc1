# KestrovaDependencies.cmake: finds libzip once for every target that needs it. Debian ships a
# pkg-config file (its libzip CMake package wants tools it does not install); vcpkg ships a CMake
# package.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBZIP QUIET IMPORTED_TARGET GLOBAL libzip)
endif()
if(TARGET PkgConfig::LIBZIP)
  set(KESTROVA_LIBZIP PkgConfig::LIBZIP)
else()
  find_package(libzip CONFIG REQUIRED)
  set(KESTROVA_LIBZIP libzip::zip)
endif()
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
