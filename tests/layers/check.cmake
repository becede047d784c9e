# cmake -DREPORT=<file> -P check.cmake: fails with every link against the layers that the report
# of a build lists, or when the report holds no link at all (a walk that found nothing).
file(STRINGS ${REPORT} lines)
list(POP_FRONT lines head)
if(NOT head MATCHES "^checked ([0-9]+) links$" OR CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "no link graph in ${REPORT}: \"${head}\"")
endif()
if(lines)
  list(JOIN lines "\n" text)
  message(FATAL_ERROR "links against the layers:\n${text}")
endif()
message(STATUS "${head}, none against the layers")
