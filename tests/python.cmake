# A Python host (ctypes and numpy) calls the shared library and must get the
# same bits as a C++ host making the same calls. Debian's python3-numpy
# belongs to /usr/bin/python3, which the set-up installs; a missing numpy is
# a failure, not a skip. The sanitizer build is left out: its library cannot
# be loaded into an uninstrumented interpreter.
if(NOT VASCULON_SANITIZE)
  add_executable(python_reference ${CMAKE_CURRENT_LIST_DIR}/python_reference.cpp)
  target_link_libraries(python_reference PRIVATE vasculon vasculon_settings)
  set(python_reference_output ${CMAKE_CURRENT_BINARY_DIR}/python_reference.f32)
  add_test(NAME python_reference_output
    COMMAND python_reference ${python_reference_output})
  set_tests_properties(python_reference_output PROPERTIES FIXTURES_SETUP python_reference)
  add_test(NAME python_ctypes_host
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/ctypes_host.py
            $<TARGET_FILE:vasculon> ${python_reference_output})
  set_tests_properties(python_ctypes_host PROPERTIES FIXTURES_REQUIRED python_reference)
endif()
