# cmake -DREPORT=<file> -P check.cmake: fails with every use against the layers that the report
# of a build lists (links, objects, include folders, sources, included headers), or when the
# report checked nothing at all (a walk that found nothing).
file(STRINGS ${REPORT} lines)
list(POP_FRONT lines head)
if(NOT head MATCHES "^checked ([0-9]+) (links|includes)" OR CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "nothing checked in ${REPORT}: \"${head}\"")
endif()
if(lines)
  list(JOIN lines "\n" text)
  message(FATAL_ERROR "against the layers:\n${text}")
endif()
message(STATUS "${head}, none against the layers")
