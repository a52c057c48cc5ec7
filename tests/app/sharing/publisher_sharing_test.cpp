/*
 * Checks which payment settings count as the same, and in what order a stop sends its last status
 * and releases the publisher lock. The comparison tests are plain calls on values built by two
 * helpers, each changed in one point from a common base. The stop test runs the real coroutine on
 * a runtime with no session, and an event sink probes the lock at the moment the event is sent.
 */
#include "app/sharing/publisher_sharing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/shell_services.hpp"
#include "native/async/runtime.hpp"
#include "support/async_run.hpp"

namespace ruded::app {
namespace {

using app::contract::ComicOfferInput;
using app::contract::ServicePaymentInput;

ComicOfferInput offer(std::string comic, std::vector<std::string> products, std::string bundle = "") {
  return ComicOfferInput{std::move(comic), std::move(products), std::move(bundle), "", ""};
}

// Fills in a complete paid setting, so that a test varies only what it compares. The offers keep
// the order given here; any sorting is left to the comparison.
ServicePaymentInput paid(std::vector<ComicOfferInput> offers) {
  ServicePaymentInput payment;
  payment.rail = "erc20";
  payment.rpc_url = "http://127.0.0.1:8545/";
  payment.chain_id = "1329";
  payment.token_address = "0x" + std::string(40, 'a');
  payment.amount_minor = "1000";
  payment.confirmations = "1";
  payment.access_products = {"chapter", "bundle"};
  payment.comic_offers = std::move(offers);
  return payment;
}

// Offers b, a and a, b compare equal because they are ordered by comic first, and an offer c
// without products is dropped before that. Inside an offer nothing is reordered.
TEST(SamePaymentSettingsTest, ComicOffersCompareByComicAfterDroppingEmptyOnes) {
  const ServicePaymentInput base = paid({offer("b", {"bundle"}, "5"), offer("a", {"subscription"})});
  struct Case {
    const char* what;
    ServicePaymentInput other;
    bool same;
  };
  std::vector<Case> cases = {
      {"identical", base, true},
      {"offers in another order", paid({offer("a", {"subscription"}), offer("b", {"bundle"}, "5")}), true},
      {"an added offer without products",
       paid({offer("c", {}), offer("b", {"bundle"}, "5"), offer("a", {"subscription"})}), true},
      {"an offer's amount differs", paid({offer("b", {"bundle"}, "6"), offer("a", {"subscription"})}), false},
      {"an offer missing", paid({offer("b", {"bundle"}, "5")}), false},
      {"an offer's products reordered", paid({offer("b", {"bundle"}, "5"), offer("a", {"subscription", "bundle"})}),
       false},
  };
  // Access products are compared as a sequence, so the same two in another order are a different
  // setting.
  ServicePaymentInput reordered_products = base;
  reordered_products.access_products = {"bundle", "chapter"};
  cases.push_back({"accessProducts in another order", reordered_products, false});
  // The rail is compared as written, without trimming, unlike the publisher name at a start.
  ServicePaymentInput spaced_rail = base;
  spaced_rail.rail = " erc20";
  cases.push_back({"a rail with a space", spaced_rail, false});
  ServicePaymentInput upper_token = base;
  // Letter case counts too, although both spellings give the same address bytes.
  upper_token.token_address = "0x" + std::string(40, 'A');
  cases.push_back({"a token address in upper case", upper_token, false});
  for (const Case& c : cases) {
    EXPECT_EQ(same_payment_settings(base, c.other), c.same) << c.what;
    // The swapped call checks that the answer does not depend on which side is the running
    // setting.
    EXPECT_EQ(same_payment_settings(c.other, base), c.same) << c.what;
  }
}

// Sorting looks at the comic alone and must be stable: amounts 1, 2 stay 1, 2 and amounts 2, 1
// stay 2, 1, so the lists differ.
TEST(SamePaymentSettingsTest, OffersOfOneComicKeepTheirOrder) {
  const ServicePaymentInput first = paid({offer("a", {"bundle"}, "1"), offer("a", {"bundle"}, "2")});
  const ServicePaymentInput second = paid({offer("a", {"bundle"}, "2"), offer("a", {"bundle"}, "1")});
  EXPECT_FALSE(same_payment_settings(first, second));
}

// The stop's null status leaves while the publisher lock is still held: a start waiting for
// the lock sends its own first status after it, never before.
TEST(StopAuthorServiceTest, TheNullStatusLeavesBeforeThePublisherLockIsReleased) {
  class LockProbe final : public EventSink {
   public:
    explicit LockProbe(AuthorNetworkState& network) : network_(network) {}
    std::expected<void, std::string> emit(std::string_view event, std::string body) override {
      events.push_back(std::string(event) + " " + body);
      // The attempt does not wait, so it cannot deadlock with the stop that is calling. If it did
      // get the lock, the temporary result would release it at the end of the statement.
      lock_was_free.push_back(network_.operation_lock.try_lock().has_value());
      return {};
    }
    std::vector<std::string> events;
    std::vector<bool> lock_was_free;

   private:
    AuthorNetworkState& network_;
  };
  async::Runtime runtime;
  AuthorNetworkState network;
  LockProbe probe(network);
  // No session was ever started, so the result is false, yet the event is still sent.
  EXPECT_FALSE(ruded::testing::run_sync(runtime, stop_author_service(network, probe)));
  EXPECT_EQ(probe.events, std::vector<std::string>{"author-sharing-status null"});
  EXPECT_EQ(probe.lock_was_free, std::vector<bool>{false});
  // The lock is free again after the return, so the false above came from the stop holding it.
  EXPECT_TRUE(network.operation_lock.try_lock().has_value());
}

}  // namespace
}  // namespace ruded::app
