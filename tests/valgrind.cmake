# Valgrind's memcheck on a small host making successful and refused calls
# through the shared library: no memory error and no definite leak. Not in
# the sanitizer build, whose runtime does not run under valgrind. Where
# valgrind is missing the test is still registered, and fails.
if(NOT VASCULON_SANITIZE)
  find_program(VASCULON_VALGRIND valgrind)
  add_executable(valgrind_host ${CMAKE_CURRENT_SOURCE_DIR}/valgrind_host.cpp)
  target_link_libraries(valgrind_host PRIVATE vasculon vasculon_settings)
  if(VASCULON_VALGRIND)
    add_test(NAME valgrind_memcheck
      COMMAND ${VASCULON_VALGRIND} --error-exitcode=1 --leak-check=full
        --errors-for-leak-kinds=definite $<TARGET_FILE:valgrind_host>)
    # Two threads, passive waiting: the region's threads then sleep instead
    # of spinning under the emulator.
    set_tests_properties(valgrind_memcheck PROPERTIES
      ENVIRONMENT "OMP_NUM_THREADS=2;OMP_WAIT_POLICY=passive" TIMEOUT 600)
  else()
    add_test(NAME valgrind_memcheck
      COMMAND sh -c "echo 'valgrind not found: scripts/setup.sh installs it'; exit 1")
  endif()
endif()
