# Paid-content cryptography against independent implementations, through a helper of ours
# that runs it on hex arguments and files: npm's @hpke packages (chapter key envelopes) and
# python3-nacl with python3-cryptography and python3-cbor2 (page blobs).
add_executable(ruded_paid_content_tool ${CMAKE_CURRENT_LIST_DIR}/paid_content_tool.cpp)
target_link_libraries(ruded_paid_content_tool PRIVATE ruded_native)

find_program(RUDED_NODE node REQUIRED)
add_test(NAME chapter_key_envelope_interop
         COMMAND ${RUDED_NODE} ${CMAKE_CURRENT_LIST_DIR}/chapter_key_envelope_interop.mjs
                 $<TARGET_FILE:ruded_paid_content_tool>
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
add_test(NAME paid_page_interop
         COMMAND ${RUDED_TEST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/paid_page_interop.py
                 $<TARGET_FILE:ruded_paid_content_tool>)
set_tests_properties(chapter_key_envelope_interop paid_page_interop PROPERTIES LABELS integration)
set_tests_properties(chapter_key_envelope_interop paid_page_interop PROPERTIES FIXTURES_REQUIRED test_tools)
