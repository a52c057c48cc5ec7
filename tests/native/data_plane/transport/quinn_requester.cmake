# Read by ctest after the GoogleTest cases are discovered (tests.cmake): the cases that run
# the quinn requester wait for its build.
set_tests_properties(QuinnRequesterTest.FetchesAKeyProbeAndAChunkFrameForFrame
                     QuinnRequesterTest.IsRefusedWithoutACertificateWithAnotherKeyAndByTheWrongServer
                     PROPERTIES FIXTURES_REQUIRED "test_tools;quinn_requester")
