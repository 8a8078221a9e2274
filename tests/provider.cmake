# The whole call gives the same bits whichever LAPACK the loader finds: a
# host runs it under Debian's reference LAPACK and under OpenBLAS (the
# OpenMP build, unpacked from Debian's package into the build tree with
# dpkg -x, not installed), and the outputs must be identical. Fetching the
# package needs apt's package lists (scripts/setup.sh updates them); if it
# cannot be fetched the test fails. A build that sends every matrix to
# eig_sym (VASCULON_OWN_EIGENVALUES=OFF) takes the provider's bits, so the
# test is not registered there.
if(NOT VASCULON_OWN_EIGENVALUES)
  return()
endif()

add_executable(provider_host ${CMAKE_CURRENT_SOURCE_DIR}/provider_host.cpp)
target_link_libraries(provider_host PRIVATE vasculon vasculon_settings)

set(provider_root ${CMAKE_CURRENT_BINARY_DIR}/providers)
set(openblas_dir ${provider_root}/root/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-openmp)
add_test(NAME provider_openblas_fetch
  COMMAND ${CMAKE_COMMAND} -DROOT=${provider_root} -DPACKAGE=libopenblas0-openmp
    -P ${CMAKE_CURRENT_SOURCE_DIR}/fetch_package.cmake)
set_tests_properties(provider_openblas_fetch PROPERTIES
  FIXTURES_SETUP openblas TIMEOUT 300 RESOURCE_LOCK apt)

add_test(NAME provider_same_bits
  COMMAND ${CMAKE_COMMAND}
    -DHOST=$<TARGET_FILE:provider_host>
    -DREFERENCE_PATH=${VASCULON_REFERENCE_LAPACK_PATH}
    -DOTHER_PATH=${openblas_dir}
    -DOUT=${CMAKE_CURRENT_BINARY_DIR}/provider
    -P ${CMAKE_CURRENT_SOURCE_DIR}/provider_compare.cmake)
set_tests_properties(provider_same_bits PROPERTIES FIXTURES_REQUIRED openblas TIMEOUT 600)
