# Unity builds: a module's sources, and a test program's, are compiled in
# batches of eight files, so that the headers and template instances they
# share are compiled once per batch instead of once per file (about half the
# CPU of a cold build). A batch is small enough that an edit recompiles
# little; -DMV_UNITY=OFF compiles file by file. Names at file scope (an
# anonymous namespace, a static function) must be unique within a target.
option(MV_UNITY "Compile the sources of a target in batches" ON)
set(MV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")

# Test programs whose files are still to be made unique by name.
set(MV_UNITY_SKIP)

function(mv_unity target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  # A target of one file has nothing to share.
  if(MV_UNITY AND count GREATER 1 AND NOT target IN_LIST MV_UNITY_SKIP)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MV_UNITY_BATCH_SIZE})
  endif()
endfunction()

# mv_module(NAME <target> SOURCES ... [DEPS ...])
#   One static library per module; include paths are rooted at src/ (and
#   testing/ for the test doubles).
function(mv_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testing)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  mv_unity(${M_NAME})
endfunction()

# mv_test(NAME <target> SOURCES ... [DEPS ...])
#   One test program per module, registered as one CTest entry so that ctest -j
#   runs modules side by side.
function(mv_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testing)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  mv_unity(${T_NAME})
  # From the build directory: ccache (base_dir) makes __FILE__ relative to it,
  # and tests find the source tree's files (config/crd, samples) through it.
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600)
endfunction()

# mv_binary(NAME <target> SOURCES ... [DEPS ...])
function(mv_binary)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testing)
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} Threads::Threads)
endfunction()

# mv_bench(NAME <target>_bench SOURCES ... [DEPS ...])
#   A Google Benchmark program (or a plain load program when it has its own
#   main). `make bench` builds every one in Release and runs it at full size.
function(mv_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/testing
    ${CMAKE_SOURCE_DIR}/bench/measure)
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# mv_bench_smoke(<target> [ARGS ...])
#   The CTest entry `<target>_smoke`: the bench program once at a small size
#   (ARGS, and MV_BENCH_SMOKE for the sizes a program fixes; bench/measure/smoke.h),
#   so that `make test` fails where a bench's road breaks. It checks the exit
#   status, never a time.
function(mv_bench_smoke target)
  add_test(NAME ${target}_smoke COMMAND ${target} ${ARGN} WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${target}_smoke PROPERTIES TIMEOUT 600 ENVIRONMENT MV_BENCH_SMOKE=1)
endfunction()
