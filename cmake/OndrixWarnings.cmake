# One warnings setting for every target of ours: call ondrix_warnings(<target>).
function(ondrix_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 misreads Asio's coroutine frame allocator at -O2 and above (a false positive).
    target_compile_options(${target} PRIVATE -Wshadow=local -Wno-mismatched-new-delete)
  endif()
  if(ONDRIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# ondrix_test(<name> SOURCES ... LIBS ...): a GoogleTest binary registered with CTest.
# Tests get ONDRIX_SOURCE_DIR and ONDRIX_SHARED_DIR so they can find fixtures and shared data.
function(ondrix_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  ondrix_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ONDRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ONDRIX_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The extractor's release folder: a closed loopback port unless a test serves one, so
  # that no test can fetch the real program.
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "ONDRIX_YTDLP_RELEASE_URL=http://127.0.0.1:9/extractor"
    TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# ondrix_test_table(PREFIX <p> LIBS ... [TIMEOUT s] TESTS <name> <source> ...): a test binary
# <p><name>_test of each source of the calling folder, all linking the same libraries.
function(ondrix_test_table)
  cmake_parse_arguments(T "" "PREFIX;TIMEOUT" "LIBS;TESTS" ${ARGN})
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  while(T_TESTS)
    list(POP_FRONT T_TESTS name source)
    ondrix_test(${T_PREFIX}${name}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source} LIBS ${T_LIBS} ${timeout})
  endwhile()
endfunction()
