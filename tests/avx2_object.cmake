# The AVX2 source is compiled with -mavx2, so any function it defines that
# another object could also define (an inline or template instance, a weak
# symbol) might be picked by the linker for baseline callers and run AVX2
# instructions on a CPU without them. Its object must define exactly one
# global symbol, the kernel that is called only after the CPU check, and no
# weak ones.
#
# Included by tests/CMakeLists.txt, it registers the test; run with
# `cmake -P` by that test, it does the check.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME avx2_object_defines_only_its_kernel
    COMMAND ${CMAKE_COMMAND} -DNM=${VASCULON_NM}
            "-DOBJECTS=$<JOIN:$<TARGET_OBJECTS:vasculon_objects>,|>"
            -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

string(REPLACE "|" ";" objects "${OBJECTS}")
list(FILTER objects INCLUDE REGEX "eigenvalues_avx2")
list(LENGTH objects count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one object of eigenvalues_avx2.cpp among ${OBJECTS}")
endif()
execute_process(COMMAND ${NM} -C --defined-only --extern-only ${objects}
  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${objects}: ${errors}")
endif()
string(STRIP "${listing}" listing)
string(REPLACE "\n" ";" lines "${listing}")
set(expected "vasculon::eigen_detail::BatchAvx2(float const*, unsigned long, float (*) [3], bool*)")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]+ T (.*)$" OR NOT CMAKE_MATCH_1 STREQUAL expected)
    message(FATAL_ERROR "unexpected symbol in the AVX2 object: '${line}'\nall:\n${listing}")
  endif()
endforeach()
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected exactly '${expected}', found:\n${listing}")
endif()
message(STATUS "the AVX2 object defines only ${expected}")
