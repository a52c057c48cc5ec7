# End-to-end tests: the real binary of this build under Xvfb, driven by WebKitWebDriver.
# They need the test build's automation hooks (RUDED_WEBDRIVER) and the pinned npm tools.
if(RUDED_BUILD_APP AND RUDED_WEBDRIVER)
  file(GLOB e2e_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.e2e.mjs)
  # The update install runs in a sandbox of its own (run-update-e2e), registered below.
  list(FILTER e2e_files EXCLUDE REGEX "/update\\.e2e\\.mjs$")
  foreach(file IN LISTS e2e_files)
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME e2e_${name}
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-e2e $<TARGET_FILE:ruded-author> ${PROJECT_BINARY_DIR}/artifacts
                     ${file})
    set_tests_properties(e2e_${name} PROPERTIES LABELS e2e TIMEOUT 300
                         ENVIRONMENT "RUDED_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUDED_APP_IDENTIFIER=${RUDED_APP_IDENTIFIER};RUDED_PUBLIC_LINK_BASE=${RUDED_PUBLIC_LINK_BASE}")
    set_tests_properties(e2e_${name} PROPERTIES FIXTURES_REQUIRED test_tools)
    # The two long walks start first (CTest orders by falling cost), not at the end of the run.
    if(name MATCHES "^(chapters|shell)$")
      set_tests_properties(e2e_${name} PROPERTIES COST 60)
    endif()
  endforeach()
endif()

# Check, download and install of a package built at test time, through the update panel.
if(RUDED_BUILD_APP AND RUDED_WEBDRIVER)
  add_test(NAME e2e_update
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-update-e2e $<TARGET_FILE:ruded-author> ${PROJECT_BINARY_DIR}/artifacts
                   ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR}/update.e2e.mjs)
  set_tests_properties(e2e_update PROPERTIES LABELS e2e TIMEOUT 600 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE
                       ENVIRONMENT "RUDED_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUDED_APP_IDENTIFIER=${RUDED_APP_IDENTIFIER}"
                       FIXTURES_REQUIRED test_tools)
endif()

# The README's run command: builds the release preset and opens the window under xvfb-run.
if(RUDED_BUILD_APP)
  add_test(NAME e2e_run_command COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-command-check)
  set_tests_properties(e2e_run_command PROPERTIES LABELS e2e TIMEOUT 1800 RUN_SERIAL TRUE)
  set_tests_properties(e2e_run_command PROPERTIES FIXTURES_REQUIRED test_tools)
  # It builds the release preset with the run's jobs and runs alone: first, so the rest follow it.
  set_tests_properties(e2e_run_command PROPERTIES COST 120)
endif()
