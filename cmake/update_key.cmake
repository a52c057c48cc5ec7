# The release verification key compiled into the updater (generated/updater/update_trust.hpp):
# the file RUDED_UPDATE_KEY_FILE names; in a test build without one, a pair made here, whose
# private half the tests sign with; in any other build without one, no key, and the updater
# reports itself off.
set(update_key_dir ${CMAKE_BINARY_DIR}/update-test-key)
set(RUDED_UPDATE_TEST_PRIVATE_KEY "")
set(RUDED_UPDATE_KEY_LITERAL "")
set(update_key_file "${RUDED_UPDATE_KEY_FILE}")
if(NOT update_key_file AND RUDED_WEBDRIVER)
  set(update_key_file ${update_key_dir}/release-public.pem)
  set(RUDED_UPDATE_TEST_PRIVATE_KEY ${update_key_dir}/release-private.pem)
  if(NOT EXISTS ${update_key_file})
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    file(MAKE_DIRECTORY ${update_key_dir})
    file(CHMOD ${update_key_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm ed25519 -out ${RUDED_UPDATE_TEST_PRIVATE_KEY}
                    COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -in ${RUDED_UPDATE_TEST_PRIVATE_KEY} -pubout -out ${update_key_file}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  message(STATUS "Updater: no RUDED_UPDATE_KEY_FILE, this test build trusts the test key ${update_key_file}")
endif()
if(update_key_file)
  file(READ ${update_key_file} RUDED_UPDATE_KEY_PEM)
  if(NOT RUDED_UPDATE_KEY_PEM MATCHES "^-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/]+=*\n-----END PUBLIC KEY-----\n$")
    message(FATAL_ERROR "${update_key_file} must be a PEM public key of exactly three lines")
  endif()
  string(REPLACE "\n" "\\n" update_key_literal "${RUDED_UPDATE_KEY_PEM}")
  set(RUDED_UPDATE_KEY_LITERAL "${update_key_literal}")
else()
  message(STATUS "Updater: off, no RUDED_UPDATE_KEY_FILE (this build checks for no updates, and cpack refuses it)")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/update_trust.hpp.in ${CMAKE_BINARY_DIR}/generated/updater/update_trust.hpp @ONLY)
