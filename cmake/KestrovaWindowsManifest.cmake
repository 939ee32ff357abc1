# KestrovaWindowsManifest.cmake: every Windows program of the build carries the application
# manifest (UTF-8 as its code page, long paths). With UTF-8 as the code page the narrow file
# functions take UTF-8 names too, which matters for C libraries that call fopen. mingw-w64: the manifest resource is compiled once and put on every
# program's link line. MSVC: kestrova_embed_manifest(target) adds it to a program.
set(KESTROVA_MANIFEST "${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/kestrova.manifest")
if(WIN32 AND NOT MSVC)
  set(manifest_rc "${CMAKE_BINARY_DIR}/kestrova-manifest.rc")
  set(manifest_obj "${CMAKE_BINARY_DIR}/kestrova-manifest.res.o")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/kestrova.rc.in" "${manifest_rc}" @ONLY)
  execute_process(COMMAND ${CMAKE_RC_COMPILER} -O coff -i "${manifest_rc}" -o "${manifest_obj}"
                  RESULT_VARIABLE manifest_rc_status)
  if(NOT manifest_rc_status EQUAL 0)
    message(FATAL_ERROR "windres could not compile ${manifest_rc}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTROVA_MANIFEST}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " \"${manifest_obj}\"")
endif()
function(kestrova_embed_manifest target)
  if(MSVC)
    target_sources(${target} PRIVATE "${KESTROVA_MANIFEST}")
  endif()
endfunction()
