# The quinn requester (quinn_requester/): built once per test run, in the default build only
# (its target directory inside the build directory), by this fixture, which starts first
# (its cost) so that the tests running beside it hide its build; the tests that run the
# requester require it (quinn_requester.cmake, read after their discovery).
if(NOT RUDED_SANITIZE)
  add_test(NAME quinn_requester.build
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/quinn_requester/build ${PROJECT_BINARY_DIR}/quinn-requester)
  set_tests_properties(quinn_requester.build PROPERTIES LABELS integration TIMEOUT 1200 COST 1000
                                                        FIXTURES_SETUP quinn_requester)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_LIST_DIR}/quinn_requester.cmake)
endif()
