# Installs the build into a private prefix and builds the host program in
# tests/consumer against it, once through the CMake package and once through
# pkg-config, then runs both.
#
# Included by tests/CMakeLists.txt, it registers the tests; run with
# `cmake -P` by those tests, it performs one STEP.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(_prefix ${CMAKE_CURRENT_BINARY_DIR}/install-prefix)
  set(_consumer_flags "")
  if(VASCULON_SANITIZE)
    # A sanitized library needs a sanitized host: the runtime must come first.
    string(REPLACE ";" " " _consumer_flags "${VASCULON_SANITIZER_FLAGS}")
  endif()
  set(_common
    -DPREFIX=${_prefix}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/consumer
    -DCXX=${CMAKE_CXX_COMPILER}
    "-DFLAGS=${_consumer_flags}")

  add_test(NAME install_package
    COMMAND ${CMAKE_COMMAND} -DSTEP=install -DBUILD=${PROJECT_BINARY_DIR} ${_common}
            -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(install_package PROPERTIES FIXTURES_SETUP vasculon_installed)

  foreach(_step IN ITEMS cmake pkgconfig)
    add_test(NAME consumer_${_step}
      COMMAND ${CMAKE_COMMAND} -DSTEP=${_step} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/consumer-${_step}
              ${_common} -P ${CMAKE_CURRENT_LIST_FILE})
    set_tests_properties(consumer_${_step} PROPERTIES
      FIXTURES_REQUIRED vasculon_installed TIMEOUT 300)
  endforeach()
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})
  foreach(file IN ITEMS include/vasculon.hpp ${LIBDIR}/libvasculon.so
                        ${LIBDIR}/cmake/vasculon/vasculonConfig.cmake
                        ${LIBDIR}/cmake/vasculon/vasculonConfigVersion.cmake
                        ${LIBDIR}/cmake/vasculon/vasculonTargets.cmake
                        ${LIBDIR}/pkgconfig/vasculon.pc)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()

elseif(STEP STREQUAL "cmake")
  file(REMOVE_RECURSE ${WORK})
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" -DCMAKE_PREFIX_PATH=${PREFIX})
  # The package found must be the one just installed, not another copy.
  file(STRINGS ${WORK}/CMakeCache.txt found REGEX "^vasculon_DIR:")
  if(NOT found STREQUAL "vasculon_DIR:PATH=${PREFIX}/${LIBDIR}/cmake/vasculon")
    message(FATAL_ERROR "found another package: ${found}")
  endif()
  run(${CMAKE_COMMAND} --build ${WORK})
  run(${WORK}/consumer)

elseif(STEP STREQUAL "pkgconfig")
  # Compile and link as separate steps, as a makefile does: each of the two
  # flag sets must be complete on its own.
  find_program(PKG_CONFIG pkg-config REQUIRED)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags vasculon)
  string(STRIP "${run_output}" cflags)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  run(${PKG_CONFIG} --libs vasculon)
  string(STRIP "${run_output}" libs)
  separate_arguments(libs UNIX_COMMAND "${libs}")
  run(${PKG_CONFIG} --variable=libdir vasculon)
  string(STRIP "${run_output}" libdir)
  if(NOT libdir STREQUAL "${PREFIX}/${LIBDIR}")
    message(FATAL_ERROR "vasculon.pc names libdir ${libdir}, installed in ${PREFIX}/${LIBDIR}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${FLAGS}")
  run(${CXX} -std=c++17 -Wall -Wextra -Werror ${flags} ${cflags} -c ${SOURCE}/main.cpp
      -o ${WORK}/main.o)
  run(${CXX} ${flags} ${WORK}/main.o -o ${WORK}/consumer ${libs} -Wl,-rpath,${libdir})
  run(${WORK}/consumer)

else()
  message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
