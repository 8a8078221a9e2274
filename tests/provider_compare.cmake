# Runs HOST under the reference LAPACK (REFERENCE_PATH first on the loader
# path) and under another provider (OTHER_PATH first), and compares the two
# output files byte for byte.
foreach(run reference other)
  if(run STREQUAL reference)
    set(path ${REFERENCE_PATH})
    set(expected /lapack/liblapack.so)
  else()
    set(path ${OTHER_PATH})
    set(expected ${OTHER_PATH})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${path} ${HOST} ${OUT}-${run}.f32 ${expected}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "loaded LAPACK: [^\n]*" loaded "${out}")
  message(STATUS "${run}: ${loaded}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${run} run failed (${status}):\n${out}\n${err}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}-reference.f32 ${OUT}-other.f32
  RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the outputs differ between the reference LAPACK and ${OTHER_PATH}")
endif()
message(STATUS "identical outputs under both providers")
