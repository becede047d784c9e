# Helpers shared by every folder of the build.

set(FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzzer runs under ctest")

# Adds each listed folder (relative to the top) that is not named in VALDRIMO_SKIP. A listed
# folder without a CMakeLists.txt fails the configure: a misspelt or moved folder would otherwise
# leave its targets out without a word.
function(valdrimo_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(dir IN_LIST VALDRIMO_SKIP)
      message(STATUS "leaving out ${dir}")
      continue()
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${dir} has no CMakeLists.txt; leave it out with -DVALDRIMO_SKIP=${dir}")
    endif()
    get_property(done GLOBAL PROPERTY VALDRIMO_DIR_${dir})
    if(NOT done)
      set_property(GLOBAL PROPERTY VALDRIMO_DIR_${dir} TRUE)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()

# Adds every folder matching the pattern (relative to the top) that has a CMakeLists.txt, in name
# order.
function(valdrimo_add_subdirs_glob pattern)
  file(GLOB found LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${pattern})
  list(SORT found)
  set(dirs)
  foreach(d IN LISTS found)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${d}/CMakeLists.txt)
      list(APPEND dirs ${d})
    endif()
  endforeach()
  valdrimo_add_subdirs(${dirs})
endfunction()

# valdrimo_add_gtest(name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable, registered with CTest as one test per test case.
function(valdrimo_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFINES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# valdrimo_add_fuzzer(name SOURCES ... LIBS ... [SECONDS n])
# A libFuzzer target, registered as a CTest test that fuzzes for a bounded time.
function(valdrimo_add_fuzzer name)
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS ${FUZZ_SECONDS})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(corpus ${PROJECT_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(seeds)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${name})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
