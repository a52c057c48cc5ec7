# The build settings of the updater's trust root, through cmake and cpack on a scratch
# release configure (configure-check), whose updater strace watches (a Debian helper of the
# test tools). It builds the updater's libraries there from the compiler cache this build
# filled; the sanitizer build leaves it out.
if(RUDED_BUILD_APP AND NOT RUDED_SANITIZE)
  add_test(NAME cmake.updater_trust_root
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/configure-check ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(cmake.updater_trust_root PROPERTIES LABELS integration TIMEOUT 900
                       FIXTURES_REQUIRED test_tools)
endif()
