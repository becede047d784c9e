# cmake -DLAYERS=<layers.cmake> -DNINJA=<ninja> -DSOURCE=<top> -DBUILD=<build folder>
#       -DREPORT=<file> -P includes.cmake
# Writes to REPORT every header of the trees that an object of the Ninja build at BUILD was
# compiled with against the layers, as the build's dependency log has them, and checks the report
# (check.cmake). A header reached by a path of its own ("../../daemons/...") counts as well as
# one reached through an include folder.
cmake_minimum_required(VERSION 3.25)
include(${LAYERS})
execute_process(COMMAND ${NINJA} -C ${BUILD} -t deps
  OUTPUT_FILE ${REPORT}.deps ERROR_VARIABLE error RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "no dependency log of ${BUILD}: ${error}")
endif()
valdrimo_write_include_report(${REPORT}.deps ${SOURCE} ${BUILD} ${REPORT})
include(${CMAKE_CURRENT_LIST_DIR}/check.cmake)
