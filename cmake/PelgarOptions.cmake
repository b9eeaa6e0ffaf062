# Options shared by every target of our own.
#
# pelgar_options: link it PRIVATE into each of our targets; it turns warnings
# into errors. Sanitizers apply to the whole build, so that libraries and tests
# agree on the runtime.

add_library(pelgar_options INTERFACE)
target_compile_options(pelgar_options INTERFACE -Wall -Wextra -Werror)

if(PELGAR_FUZZ)
  # Everything is built with coverage for libFuzzer and with the address and
  # undefined-behaviour sanitizers; only the fuzz targets link the fuzzer's
  # own main (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PELGAR_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
  endif()
  if(NOT PELGAR_SANITIZE STREQUAL "")
    message(FATAL_ERROR "PELGAR_FUZZ brings its own sanitizers; leave PELGAR_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(PELGAR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(PELGAR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PELGAR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELGAR_SANITIZE must be empty, address or thread")
endif()

# pelgar_add_test(name SOURCES ... [LIBS ...] [LABEL label])
# One GoogleTest program; its cases are registered with ctest one by one under
# one label (test discovery flattens lists, so it is a single word). A label
# containing "tsan" puts the program into the thread-sanitizer run.
function(pelgar_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE pelgar_options GTest::gtest GTest::gtest_main ${T_LIBS})
  # Under ThreadSanitizer a report stops the process at once, so that one in
  # a child process (a machine the test started) fails the test as well.
  set(environment "")
  if(PELGAR_SANITIZE STREQUAL "thread")
    set(environment ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABEL}" ${environment})
  # tsan_tests builds just the programs the thread-sanitizer run needs.
  if(T_LABEL MATCHES "tsan")
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()
