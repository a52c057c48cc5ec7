# The pages' scripts under Node's test runner, loaded into jsdom (pinned in package-lock.json)
# with a fake command bridge: one test per file, label "unit". They exercise no native code,
# so the sanitizer build leaves them out.
if(RUDED_SANITIZE)
  return()
endif()
find_program(RUDED_NODE node REQUIRED)
file(GLOB ui_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.js)
foreach(file IN LISTS ui_test_files)
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME ui.${name} COMMAND ${RUDED_NODE} --test ${file} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(ui.${name} PROPERTIES LABELS unit TIMEOUT 120)
  set_tests_properties(ui.${name} PROPERTIES FIXTURES_REQUIRED test_tools)
endforeach()
