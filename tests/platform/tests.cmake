# The helper of data_folder_itest.cpp: the program's own routines on a data folder, in a
# process of their own that claims the folder as start-up does.
if(RUDED_BUILD_APP AND TARGET ruded_platform_integration_tests)
  add_executable(ruded_data_folder_driver ${CMAKE_CURRENT_LIST_DIR}/data_folder_driver.cpp)
  target_link_libraries(ruded_data_folder_driver PRIVATE ruded_platform ruded_app ruded_test_support)
  add_dependencies(ruded_platform_integration_tests ruded_data_folder_driver)
endif()
