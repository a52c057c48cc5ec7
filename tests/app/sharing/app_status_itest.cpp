// app_status's JSON read by Python: compact, the ten keys in their order.
#include <gtest/gtest.h>

#include "app/sharing/app_status.hpp"
#include "native/async/runtime.hpp"
#include "native/records/json_record.hpp"
#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/running_service.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

class AppStatusJsonTest : public ruded::testing::SandboxedTest {
 protected:
  // An error from app_status makes value() throw, which fails the test at that point, so the tests
  // need no check of their own.
  contract::AppStatus status() { return ruded::testing::run_sync(runtime_, app_status(network_, root())).value(); }
  async::Runtime runtime_;
  AuthorNetworkState network_;
};

TEST_F(AppStatusJsonTest, WritesTenKeysInOrderAsCompactJson) {
  // With a sharing installed the sharing field is expected to hold an object rather than null, so
  // the compactness check covers nested JSON too.
  ruded::testing::install_running_service(network_, runtime_.executor());
  const std::string text = records::to_json_text(status());
  ruded::testing::ProcessOptions options;
  options.input = text;
  const auto keys = ruded::testing::run_process(
      {"/usr/bin/python3", "-c",
       "import json,sys; t=sys.stdin.read(); d=json.loads(t); "
       "assert t == json.dumps(d, separators=(',', ':'), ensure_ascii=False), 'not compact'; print(' '.join(d))"},
      options);
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  // json.loads keeps the order of the text and joining a dict joins its top-level keys, so this
  // pins both names and order; print adds the closing newline.
  EXPECT_EQ(keys.out,
            "publisherExists dataDirectory torEnabled authorOnion authorLastError authorRendezvousRequests "
            "authorStreamRequests sharing paymentConfig protocolVersion\n");
}

}  // namespace
}  // namespace ruded::app
