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

# valdrimo_include_folder(target)
# Gives a library an include folder of its own in the build tree: the headers among its sources,
# each a link under the path the code includes it by, its path from the top ("zel/nstar/Com.h").
# The library and those that link it reach these headers and no other file of the source tree. The
# folder is made again at each configure, so a header taken out of the sources is gone from it.
function(valdrimo_include_folder target)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${folder})
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.h$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
    if(NOT inside)
      message(FATAL_ERROR "${target}: header ${path} lies outside the source tree")
    endif()
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${path})
    get_filename_component(parent ${folder}/${name} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${path} ${folder}/${name} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${folder}>)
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
