# cmake -DROOT=dir -DPACKAGE=name -P fetch_package.cmake: downloads Debian's
# package into ROOT (once) and unpacks it into ROOT/root without installing.
file(MAKE_DIRECTORY ${ROOT})
file(GLOB debs ${ROOT}/${PACKAGE}_*.deb)
if(NOT debs)
  execute_process(COMMAND apt-get download ${PACKAGE} WORKING_DIRECTORY ${ROOT}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    # No package lists yet on this machine: fetch them once and retry.
    execute_process(COMMAND apt-get update)
    execute_process(COMMAND apt-get download ${PACKAGE} WORKING_DIRECTORY ${ROOT}
      RESULT_VARIABLE status)
  endif()
  file(GLOB debs ${ROOT}/${PACKAGE}_*.deb)
  if(NOT status EQUAL 0 OR NOT debs)
    message(FATAL_ERROR "could not download ${PACKAGE} (apt-get download exit ${status})")
  endif()
endif()
list(GET debs 0 deb)
execute_process(COMMAND dpkg -x ${deb} ${ROOT}/root RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg -x ${deb} failed")
endif()
message(STATUS "unpacked ${deb} into ${ROOT}/root")
