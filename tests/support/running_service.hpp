// A running Author Onion Service for tests, without Tor: a real AuthorServiceSession whose
// router slot holds the given inner router (a prepared one), a fresh sharing status and an
// empty task set over `executor`. Without a router the slot holds one over an empty service
// state, enough for the commands that only ask whether sharing runs; send it no request.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "app/state/author_network_state.hpp"
#include "app/state/author_service_session.hpp"

namespace ruded::testing {

inline constexpr std::string_view kFakeOnionHost = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaad.onion";

inline app::contract::ServicePaymentInput free_payment_input() {
  app::contract::ServicePaymentInput payment;
  payment.rail = "free";
  return payment;
}

inline std::shared_ptr<app::AuthorServiceSession> fake_running_service(
    boost::asio::any_io_executor executor, author_service::AuthorRouterPtr router = nullptr,
    app::contract::PublisherSharingSummary summary = {}, std::string display_name = "Test Publisher",
    app::contract::ServicePaymentInput payment = free_payment_input()) {
  if (!router) router = std::make_shared<const author_service::AuthorRouter>(author_service::AuthorServiceState{});
  if (summary.onion_address.empty()) summary.onion_address = std::string(kFakeOnionHost);
  auto session = std::make_shared<app::AuthorServiceSession>();
  session->onion_host = summary.onion_address;
  session->payment = payment;
  session->display_name = display_name;
  session->router_slot = author_service::new_author_router_slot(std::move(router)).second;
  session->status = std::make_shared<app::SharingStatus>(
      app::new_sharing_status(1, std::move(summary), std::move(display_name), std::move(payment), std::nullopt));
  session->tasks = std::make_shared<async::TaskSet>(std::move(executor));
  return session;
}

// Installs a fake running service in `network`'s slot (which must be free) and returns it.
inline std::shared_ptr<app::AuthorServiceSession> install_running_service(app::AuthorNetworkState& network,
                                                                         boost::asio::any_io_executor executor) {
  auto session = fake_running_service(std::move(executor));
  **network.service_session.try_lock() = session;
  return session;
}

}  // namespace ruded::testing
