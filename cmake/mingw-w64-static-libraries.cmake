# mingw-w64-static-libraries.cmake: read after the platform files (see mingw-w64-x86_64.cmake),
# so find_library takes static archives and never an import library of a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
