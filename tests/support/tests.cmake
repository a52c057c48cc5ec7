# The private-keyring wrapper for non-GoogleTest tests: a second client stores and finds a secret.
add_test(NAME support.with_keyring
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-keyring sh -c
                 "printf kept | secret-tool store --label=check service ruded.check user u && test \"$(secret-tool lookup service ruded.check user u)\" = kept")
set_tests_properties(support.with_keyring PROPERTIES LABELS integration TIMEOUT 60)
