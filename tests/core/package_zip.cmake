# package_zip.cmake: makes the Windows .zip with CPack, unpacks it into an empty folder and runs
# kestrova-cli.exe demo and bin from there, so a DLL the package lacks fails the test.
# -DCPACK=cpack  -DBUILD=build folder  -DEMULATOR=a|b|c (wine)  -DWORK=folder
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/unpacked")
execute_process(COMMAND "${CPACK}" -G ZIP --config "${BUILD}/CPackConfig.cmake" -B "${WORK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB zip "${WORK}/*.zip")
if(NOT rc EQUAL 0 OR NOT zip)
  message(FATAL_ERROR "cpack made no .zip (${rc}): ${out}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${zip}" WORKING_DIRECTORY "${WORK}/unpacked"
                RESULT_VARIABLE rc)
file(GLOB_RECURSE exe "${WORK}/unpacked/*kestrova-cli.exe")
if(NOT rc EQUAL 0 OR NOT exe)
  message(FATAL_ERROR "no kestrova-cli.exe in ${zip}")
endif()
get_filename_component(folder "${exe}" DIRECTORY)
file(GLOB contents RELATIVE "${WORK}/unpacked" "${WORK}/unpacked/*/*")
message(STATUS "the package holds: ${contents}")
foreach(step "demo;runs" "bin;runs/tissue_a.imzML;-o;a.csv;--class;a;--min;600;--max;1000;--bin;1")
  execute_process(COMMAND ${emulator} "${exe}" ${step} WORKING_DIRECTORY "${folder}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kestrova-cli.exe ${step} from the unpacked .zip: status ${rc} ${out}${err}")
  endif()
endforeach()
if(NOT EXISTS "${folder}/a.csv")
  message(FATAL_ERROR "bin from the unpacked .zip wrote no table")
endif()
