# Valgrind's memcheck on a small host making successful and refused calls
# through the shared library: no memory error and no definite leak. Not in
# the sanitizer build, whose runtime does not run under valgrind, and only
# where valgrind is installed.
find_program(VASCULON_VALGRIND valgrind)
if(VASCULON_VALGRIND AND NOT VASCULON_SANITIZE)
  add_executable(valgrind_host ${CMAKE_CURRENT_SOURCE_DIR}/valgrind_host.cpp)
  target_compile_options(valgrind_host PRIVATE -Wall -Wextra)
  target_compile_definitions(valgrind_host PRIVATE ${VASCULON_TEST_DEFINITIONS})
  target_link_libraries(valgrind_host PRIVATE vasculon)
  add_test(NAME valgrind_memcheck
    COMMAND ${VASCULON_VALGRIND} --error-exitcode=1 --leak-check=full
      --errors-for-leak-kinds=definite $<TARGET_FILE:valgrind_host>)
  # Two threads, passive waiting: the region's threads then sleep instead of
  # spinning under the emulator.
  set_tests_properties(valgrind_memcheck PROPERTIES
    ENVIRONMENT "OMP_NUM_THREADS=2;OMP_WAIT_POLICY=passive" TIMEOUT 600)
endif()
