# cmake -DLAYERS=<layers.cmake> -DCHECK=<check.cmake> -DINCLUDES=<includes.cmake> -DWORK=<folder>
#       -DCMAKE_C_COMPILER=<cc> -DGENERATOR=<generator> -DNINJA=<ninja> -P fixture_test.cmake
# Configures a small tree with one use against the layers of each kind beside uses that keep to
# them, and expects the report to name exactly the faulty ones and the check to fail on each of
# them alone. With Ninja it builds the tree too and does the same for the headers it included.
file(REMOVE_RECURSE ${WORK})
set(root ${WORK}/tree)
file(WRITE ${root}/zel/serial/serial.h "int serial_value(void);\n")
file(WRITE ${root}/daemons/apps/prog/prog.h "int prog_value(void);\n")
file(WRITE ${root}/daemons/apps/prog/prog.c "#include \"prog.h\"\nint prog_value(void) { return 1; }\n")
# a header of a program reached by a path of its own: no link, no include folder
file(WRITE ${root}/zel/gyro/gyro.c "#include \"../../daemons/apps/prog/prog.h\"\n")
file(WRITE ${root}/tools/probe/probe.c "#include \"zel/serial/serial.h\"\n")

# Each folder has its own empty source for libraries and main for programs.
function(folder path code)
  string(CONFIGURE "${code}" code @ONLY)
  file(WRITE ${root}/${path}/CMakeLists.txt "${code}")
  file(WRITE ${root}/${path}/empty.c "")
  file(WRITE ${root}/${path}/main.c "int main(void) { return 0; }\n")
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
# its own include folder, the one the whole tree is in above it; the bus client's folders, unlinked
folder(zel/serial [=[
add_library(zel_serial STATIC empty.c)
target_link_libraries(zel_serial PUBLIC ext::threads)
target_include_directories(zel_serial PUBLIC ${CMAKE_SOURCE_DIR})
target_include_directories(zel_serial PRIVATE $<TARGET_PROPERTY:zel_rpc,INTERFACE_INCLUDE_DIRECTORIES>)
]=])
# the bus client by its alias, privately; a program's target inside a generator expression; a
# program's folder among its include folders
folder(zel/gyro [=[
add_library(zel_gyro STATIC gyro.c)
target_link_libraries(zel_gyro PUBLIC zel_serial PRIVATE fixture::rpc)
add_library(zel_gyro_glue INTERFACE)
target_link_libraries(zel_gyro_glue INTERFACE $<TARGET_NAME_IF_EXISTS:prog_core>)
add_library(zel_gyro_view INTERFACE)
target_include_directories(zel_gyro_view INTERFACE $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/daemons/apps/prog>)
]=])
folder(platform/bus [=[
add_library(zel_rpc STATIC empty.c)
target_link_libraries(zel_rpc PUBLIC zel_serial)
target_include_directories(zel_rpc PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_library(fixture::rpc ALIAS zel_rpc)
]=])
# a program's library linked; a program's source compiled in
folder(sim/arm [=[
add_library(sim_arm STATIC empty.c)
target_link_libraries(sim_arm PUBLIC zel_gyro PRIVATE prog_core)
add_executable(simarm main.c ${CMAKE_SOURCE_DIR}/daemons/apps/prog/prog.c)
target_link_libraries(simarm PRIVATE sim_arm)
]=])
folder(daemons/apps/prog [=[
add_library(prog_core STATIC empty.c)
target_link_libraries(prog_core PUBLIC zel_gyro zel_rpc)
target_include_directories(prog_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_library(prog_objects OBJECT prog.c)
add_executable(prog main.c $<TARGET_OBJECTS:prog_objects>)
target_link_libraries(prog PRIVATE prog_core)
]=])
folder(daemons/apps/other [=[
add_executable(other main.c)
target_link_libraries(other PRIVATE prog_core zel_rpc)
]=])
# another program's objects compiled in
folder(tools/probe [=[
add_executable(probe main.c probe.c)
target_sources(probe PRIVATE $<TARGET_OBJECTS:prog_objects>)
target_link_libraries(probe PRIVATE zel_rpc zel_serial)
]=])

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${root} -B ${WORK}/build -G ${GENERATOR}
          -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fixture tree did not configure:\n${out}")
endif()

# The report at `file` names exactly `expected` (its first line and the faults), and the check
# fails on it and on each of its faults alone.
function(expect_report file)
  set(expected ${ARGN})
  file(STRINGS ${file} report)
  if(NOT report STREQUAL expected)
    list(JOIN expected "\n  " want)
    list(JOIN report "\n  " got)
    message(FATAL_ERROR "report ${file}:\n  ${got}\nexpected:\n  ${want}")
  endif()
  list(POP_FRONT report head)
  foreach(fault IN LISTS report)
    file(WRITE ${WORK}/one.txt "${head}\n${fault}\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -DREPORT=${WORK}/one.txt -P ${CHECK}
      RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(result EQUAL 0)
      message(FATAL_ERROR "the check passed a report with \"${fault}\"")
    endif()
  endforeach()
endfunction()

expect_report(${WORK}/report.txt
  "checked 17 links, 8 include folders, 12 sources"
  "daemons/apps/other: other links prog_core of daemons/apps/prog"
  "sim/arm: sim_arm links prog_core of daemons/apps/prog"
  "sim/arm: simarm compiles daemons/apps/prog/prog.c"
  "tools/probe: probe takes the objects of prog_objects of daemons/apps/prog"
  "zel/gyro: zel_gyro links zel_rpc of platform/bus"
  "zel/gyro: zel_gyro_glue links prog_core of daemons/apps/prog"
  "zel/gyro: zel_gyro_view includes the folder daemons/apps/prog"
  "zel/serial: zel_serial includes the folder ."
  "zel/serial: zel_serial includes the folders of zel_rpc of platform/bus"
  "zel/serial: zel_serial links zel_rpc of platform/bus")

if(NOT GENERATOR MATCHES "Ninja")
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fixture tree did not build:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DLAYERS=${LAYERS} -DNINJA=${NINJA} -DSOURCE=${root}
          -DBUILD=${WORK}/build -DREPORT=${WORK}/includes.txt -P ${INCLUDES}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
if(result EQUAL 0)
  message(FATAL_ERROR "the include check passed the fixture tree")
endif()
expect_report(${WORK}/includes.txt
  "checked 4 includes"
  "sim/arm: simarm includes daemons/apps/prog/prog.h"
  "zel/gyro: zel_gyro includes daemons/apps/prog/prog.h")
