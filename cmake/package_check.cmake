# Read by cpack for each generator before it installs (and so builds) anything: the refusal
# that cmake/package.cmake worked out at configure time ends it with its reason. Only a test
# build may be packaged anyway, and only for its own tests (-D CPACK_RUDED_TEST_PACKAGE=ON).
if(CPACK_RUDED_PACKAGE_REFUSAL AND NOT (CPACK_RUDED_TEST_BUILD AND CPACK_RUDED_TEST_PACKAGE))
  message(FATAL_ERROR "${CPACK_RUDED_PACKAGE_REFUSAL}")
endif()
