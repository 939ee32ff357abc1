# KestrovaPackaging.cmake: what `cmake --install` installs and the packages CPack makes from it:
# a .deb and a .tar.gz on Linux (both programs, the window with its menu entry and icon), a .zip
# of kestrova-cli.exe with every DLL it needs on Windows.
include(GNUInstallDirs)
if(WIN32)
  set(kestrova_bin_dir .)  # the programs at the top of the .zip, beside their DLLs
else()
  set(kestrova_bin_dir ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS kestrova-cli RUNTIME DESTINATION ${kestrova_bin_dir})
if(KESTROVA_BUILD_APP)
  install(TARGETS kestrova RUNTIME DESTINATION ${kestrova_bin_dir})
  if(UNIX AND NOT APPLE)
    install(FILES packaging/linux/kestrova.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES packaging/linux/kestrova.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  endif()
endif()

if(WIN32 AND NOT MSVC)
  # Every DLL the programs load that is not part of Windows: found in the mingw runtime folders
  # and the dependency prefix (none today, as everything links statically; a library built as a
  # DLL is shipped by this rule). A DLL found nowhere there is Windows' own.
  set(kestrova_dll_dirs /usr/x86_64-w64-mingw32/bin
      /usr/x86_64-w64-mingw32/lib /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
  if(KESTROVA_WINDOWS_PREFIX)
    list(APPEND kestrova_dll_dirs ${KESTROVA_WINDOWS_PREFIX}/bin)
  endif()
  find_program(KESTROVA_OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump)
  install(CODE "
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
    set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${KESTROVA_OBJDUMP}\")
    file(GET_RUNTIME_DEPENDENCIES EXECUTABLES \"$<TARGET_FILE:kestrova-cli>\"
         RESOLVED_DEPENDENCIES_VAR dlls UNRESOLVED_DEPENDENCIES_VAR windows_dlls
         DIRECTORIES ${kestrova_dll_dirs})
    foreach(dll IN LISTS dlls)
      file(INSTALL \"\${dll}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${kestrova_bin_dir}\")
    endforeach()
  ")
endif()

set(CPACK_PACKAGE_NAME kestrova)
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Mass spectrometry imaging runs (imzML) to feature tables, CSV, workbooks and charts")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY kestrova)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestrova-cli-${PROJECT_VERSION}-windows-x64)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestrova developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The chart opens in the user's web browser.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium | firefox-esr | www-browser")
endif()
include(CPack)
