# cmake -DLAYERS=<layers.cmake> -DCHECK=<check.cmake> -DWORK=<folder> -DCMAKE_C_COMPILER=<cc>
#       -DGENERATOR=<generator> -P fixture_test.cmake
# Configures a small tree with one link against the layers of each kind beside links that keep
# to them, and expects the report to name exactly the faulty ones and the check to fail on it.
file(REMOVE_RECURSE ${WORK})
set(root ${WORK}/tree)
file(WRITE ${root}/empty.c "")

function(folder path code)
  string(CONFIGURE "${code}" code @ONLY)
  file(WRITE ${root}/${path}/CMakeLists.txt "${code}")
endfunction()

folder(. [=[
cmake_minimum_required(VERSION 3.25)
project(layers_fixture C)
include(@LAYERS@)
add_library(ext::threads INTERFACE IMPORTED)
foreach(dir zel/serial zel/gyro platform/bus sim/arm daemons/apps/prog daemons/apps/other tools/probe)
  add_subdirectory(${dir})
endforeach()
# a link added from another folder counts as well
target_link_libraries(zel_serial INTERFACE zel_rpc)
cmake_language(DEFER CALL valdrimo_write_layer_report @WORK@/report.txt)
]=])
folder(zel/serial [=[
add_library(zel_serial STATIC ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(zel_serial PUBLIC ext::threads)
]=])
# the bus client by its alias, privately; a program's target inside a generator expression
folder(zel/gyro [=[
add_library(zel_gyro STATIC ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(zel_gyro PUBLIC zel_serial PRIVATE fixture::rpc)
add_library(zel_gyro_glue INTERFACE)
target_link_libraries(zel_gyro_glue INTERFACE $<TARGET_NAME_IF_EXISTS:prog_core>)
]=])
folder(platform/bus [=[
add_library(zel_rpc STATIC ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(zel_rpc PUBLIC zel_serial)
add_library(fixture::rpc ALIAS zel_rpc)
]=])
folder(sim/arm [=[
add_library(sim_arm STATIC ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(sim_arm PUBLIC zel_gyro PRIVATE prog_core)
add_executable(simarm ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(simarm PRIVATE sim_arm)
]=])
folder(daemons/apps/prog [=[
add_library(prog_core STATIC ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(prog_core PUBLIC zel_gyro zel_rpc)
add_executable(prog ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(prog PRIVATE prog_core)
]=])
folder(daemons/apps/other [=[
add_executable(other ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(other PRIVATE prog_core zel_rpc)
]=])
folder(tools/probe [=[
add_executable(probe ${CMAKE_SOURCE_DIR}/empty.c)
target_link_libraries(probe PRIVATE zel_rpc zel_serial)
]=])

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${root} -B ${WORK}/build -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fixture tree did not configure:\n${out}")
endif()

set(expected
  "checked 15 links"
  "daemons/apps/other: other links prog_core of daemons/apps/prog"
  "sim/arm: sim_arm links prog_core of daemons/apps/prog"
  "zel/gyro: zel_gyro links zel_rpc of platform/bus"
  "zel/gyro: zel_gyro_glue links prog_core of daemons/apps/prog"
  "zel/serial: zel_serial links zel_rpc of platform/bus")
file(STRINGS ${WORK}/report.txt report)
if(NOT report STREQUAL expected)
  list(JOIN expected "\n  " want)
  list(JOIN report "\n  " got)
  message(FATAL_ERROR "report of the fixture tree:\n  ${got}\nexpected:\n  ${want}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -DREPORT=${WORK}/report.txt -P ${CHECK}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a report with links against the layers")
endif()
