# Read by CTest after the tests discovered in unit_tests and api_tests (tests/CMakeLists.txt):
# the timed tests carry their binary's label and "timed", and run alone.
if(unit_timed_tests)
  set_tests_properties(${unit_timed_tests} PROPERTIES LABELS "unit;timed" RUN_SERIAL TRUE)
endif()
if(api_timed_tests)
  set_tests_properties(${api_timed_tests} PROPERTIES LABELS "api;timed" TIMEOUT 300 RUN_SERIAL TRUE)
endif()
