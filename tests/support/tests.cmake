# The private-keyring wrapper for non-GoogleTest tests: a second client stores and finds a secret.
add_test(NAME support.with_keyring
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-keyring sh -c
                 "printf kept | secret-tool store --label=check service ruded.check user u && test \"$(secret-tool lookup service ruded.check user u)\" = kept")
set_tests_properties(support.with_keyring PROPERTIES LABELS integration TIMEOUT 60)
# The npm tools and Debian helpers some tests run: those tests require this fixture.
add_test(NAME support.test_tools COMMAND ${CMAKE_CURRENT_LIST_DIR}/check-test-tools ${PROJECT_SOURCE_DIR})
set_tests_properties(support.test_tools PROPERTIES LABELS integration TIMEOUT 60 FIXTURES_SETUP test_tools)
set_tests_properties(support.with_keyring PROPERTIES FIXTURES_REQUIRED test_tools)
