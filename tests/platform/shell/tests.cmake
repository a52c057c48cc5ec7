# The real binary's start-up failure paths (no display, no data directory).
if(RUDED_BUILD_APP)
  add_test(NAME platform_start_up_failures
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/start-up-failures $<TARGET_FILE:ruded-author>)
  set_tests_properties(platform_start_up_failures PROPERTIES LABELS integration TIMEOUT 60)
endif()
