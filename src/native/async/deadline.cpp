/*
 * Recognises Asio's cancellation error inside a captured exception.
 */
#include "native/async/deadline.hpp"

namespace ruded::async::detail {

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    // The pointer must not be null; race_deadline checks that before calling.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace ruded::async::detail
