# The shared library's dynamic symbol table defines exactly the four public
# functions, under these demangled names, and nothing else (no instances of
# Armadillo's inline code, no OpenMP lock names).
#
# Included by tests/CMakeLists.txt, it registers the test; run with
# `cmake -P` by that test, it does the check.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(VASCULON_CXXFILT NAMES c++filt REQUIRED)
  add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND} -DNM=${VASCULON_NM} -DCXXFILT=${VASCULON_CXXFILT}
            -DLIBRARY=$<TARGET_FILE:vasculon> -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

set(expected
  "ComputeFrangiResponseFromRaw"
  "ComputeLocalHessianMatrix(arma::Cube<float> const&, int, int, int, arma::Mat<float>::fixed<3ull, 3ull>&)"
  "FromArmadilloToRaw(arma::Cube<float> const&, float*)"
  "SmoothVolumeWithGaussian(arma::Cube<float> const&, arma::Cube<float>&, float)")

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                COMMAND ${CXXFILT}
                RESULTS_VARIABLE results OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
foreach(result IN LISTS results)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only ${LIBRARY} | c++filt failed: ${errors}")
  endif()
endforeach()

# Lines read "<address> <type> <name>"; every export is code (T).
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
set(problems "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    string(APPEND problems "unexpected line: ${line}\n")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name "${CMAKE_MATCH_2}")
  list(APPEND found "${name}")
  list(FIND expected "${name}" index)
  if(index EQUAL -1)
    string(APPEND problems "not part of the interface: ${type} ${name}\n")
  elseif(NOT type STREQUAL "T")
    string(APPEND problems "not a global function: ${type} ${name}\n")
  endif()
endforeach()
foreach(name IN LISTS expected)
  list(FIND found "${name}" index)
  if(index EQUAL -1)
    string(APPEND problems "missing: ${name}\n")
  endif()
endforeach()
list(LENGTH found count)
list(REMOVE_DUPLICATES found)
list(LENGTH found distinct)
if(NOT count EQUAL distinct)
  string(APPEND problems "a name is defined more than once\n")
endif()

if(problems)
  message(FATAL_ERROR "${problems}full listing:\n${listing}")
endif()
message(STATUS "exports: ${found}")
