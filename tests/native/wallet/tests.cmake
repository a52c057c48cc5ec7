# The 30 s limit of the wallet's JSON-RPC exchange takes over a minute of waiting: its case
# runs here, under the label slow, and is skipped in the integration binary's own listing.
if(TARGET ruded_native_integration_tests)
  add_test(NAME wallet.rpc_time_limit COMMAND ruded_native_integration_tests --gtest_filter=EvmRpcTest.Slow*)
  set_tests_properties(wallet.rpc_time_limit PROPERTIES LABELS "integration;slow" ENVIRONMENT RUDED_SLOW_TESTS=1
                                                        TIMEOUT 180 FIXTURES_REQUIRED test_tools)
  set_tests_properties(wallet.rpc_time_limit PROPERTIES COST 60)
endif()
