# clang-tidy (.clang-tidy) over the C++ files of src/ that changed since RUDED_TIDY_BASE
# (default HEAD~1), with this build's compile commands, reporting what it finds on the changed
# lines: a few seconds a file, and nothing to do when no C++ file changed. The sanitizer build leaves it to the default one, whose
# commands it reads. Skipped where there is no history to compare (a shallow clone).
if(NOT RUDED_SANITIZE)
  add_test(NAME tidy.changed_sources
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/tidy --build ${PROJECT_BINARY_DIR})
  set_tests_properties(tidy.changed_sources PROPERTIES LABELS unit SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
