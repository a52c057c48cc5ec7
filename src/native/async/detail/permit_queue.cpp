#include "native/async/detail/permit_queue.hpp"

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

namespace ruded::async::detail {

namespace {

// Never move-assign one: Boost 1.81's move assignment copies from an lvalue and recurses
// without end. Move-construct only.
using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, PermitGrant)>;

// A waiting task: its completion handler and the executor it resumes on (kept apart
// because the type-erased handler's own executor cannot be posted to).
struct Resumer {
  Handler handler;
  boost::asio::any_io_executor executor;
};

struct Waiter {
  std::uint64_t id;
  std::size_t count;
  Resumer resumer;
};

struct Completion {
  Resumer resumer;
  boost::system::error_code error;
  PermitGrant grant;
};

// Resumes a waiter through its own executor, never inline: release() may run deep inside
// another task's destructor, and a waiter must not run on that stack.
void complete(Completion&& completion) {
  auto executor = completion.resumer.executor;
  boost::asio::post(executor, [c = std::move(completion)]() mutable {
    std::move(c.resumer.handler)(c.error, std::move(c.grant));
  });
}

void complete_all(std::vector<Completion>& completions) {
  for (auto& c : completions) complete(std::move(c));
  completions.clear();
}

}  // namespace

struct PermitQueue::State {
  mutable std::mutex mutex;
  std::size_t capacity = 0;
  std::size_t permits = 0;
  bool closed = false;
  std::uint64_t next_id = 0;
  std::list<Waiter> waiters;

  // Hands free permits to the head of the queue for as long as the head fits.
  void wake_locked(PermitQueue& queue, std::vector<Completion>& ready) {
    while (!waiters.empty() && permits >= waiters.front().count) {
      Waiter& head = waiters.front();
      permits -= head.count;
      ready.push_back({std::move(head.resumer), {}, PermitGrant(queue.shared_from_this(), head.count)});
      waiters.pop_front();
    }
  }
};

namespace {

// Installed in the awaiting task's cancellation slot. Holds the queue weakly: the slot can
// outlive both the wait and the queue.
struct CancelWaiter {
  std::weak_ptr<PermitQueue> queue;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type type);
};

}  // namespace

PermitGrant::PermitGrant(PermitGrant&& other) noexcept
    : queue_(std::move(other.queue_)), count_(std::exchange(other.count_, 0)) {}

PermitGrant& PermitGrant::operator=(PermitGrant&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void PermitGrant::release() {
  if (queue_) {
    auto queue = std::move(queue_);
    queue->release(std::exchange(count_, 0));
  }
}

PermitQueue::PermitQueue(std::size_t permits) : state_(std::make_unique<State>()) {
  state_->capacity = permits;
  state_->permits = permits;
}

PermitQueue::~PermitQueue() {
  // Nobody can grant these waiters anything any more: end their waits as aborted.
  std::vector<Completion> aborted;
  for (auto& w : state_->waiters) {
    aborted.push_back({std::move(w.resumer), boost::asio::error::operation_aborted, {}});
  }
  state_->waiters.clear();
  complete_all(aborted);
}

std::shared_ptr<PermitQueue> PermitQueue::create(std::size_t permits) {
  return std::shared_ptr<PermitQueue>(new PermitQueue(permits));
}

std::expected<PermitGrant, Refusal> PermitQueue::try_acquire(std::size_t count) {
  assert(count > 0 && count <= state_->capacity);
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(Refusal::Closed);
  if (!state_->waiters.empty() || state_->permits < count) return std::unexpected(Refusal::Unavailable);
  state_->permits -= count;
  return PermitGrant(shared_from_this(), count);
}

awaitable<PermitGrant> PermitQueue::acquire(std::size_t count) {
  assert(count > 0 && count <= state_->capacity);
  // Uncontended: no trip through the scheduler.
  if (auto grant = try_acquire(count)) co_return std::move(*grant);

  auto initiate = [self = shared_from_this(), count](auto concrete_handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(concrete_handler);
    Handler handler(std::move(concrete_handler));
    State& s = *self->state_;
    std::vector<Completion> ready;
    {
      std::lock_guard lock(s.mutex);
      if (s.closed) {
        ready.push_back({{std::move(handler), std::move(executor)}, {}, {}});
      } else {
        const std::uint64_t id = s.next_id++;
        auto slot = handler.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(self->weak_from_this(), id);
        s.waiters.push_back({id, count, {std::move(handler), std::move(executor)}});
        // Permits may have come back between try_acquire and here.
        s.wake_locked(*self, ready);
      }
    }
    complete_all(ready);
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, PermitGrant)>(
      std::move(initiate), boost::asio::use_awaitable);
}

void PermitQueue::release(std::size_t count) {
  std::vector<Completion> ready;
  {
    std::lock_guard lock(state_->mutex);
    state_->permits += count;
    state_->wake_locked(*this, ready);
  }
  complete_all(ready);
}

void PermitQueue::close() {
  std::vector<Completion> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto& w : state_->waiters) woken.push_back({std::move(w.resumer), {}, {}});
    state_->waiters.clear();
  }
  complete_all(woken);
}

bool PermitQueue::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t PermitQueue::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

void PermitQueue::cancel_waiter(std::uint64_t id) {
  std::vector<Completion> ready;
  {
    std::lock_guard lock(state_->mutex);
    auto& waiters = state_->waiters;
    auto it = std::find_if(waiters.begin(), waiters.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters.end()) return;  // granted, closed or cancelled already
    ready.push_back({std::move(it->resumer), boost::asio::error::operation_aborted, {}});
    waiters.erase(it);
    // The head may have been the one that held the others back.
    state_->wake_locked(*this, ready);
  }
  complete_all(ready);
}

namespace {

void CancelWaiter::operator()(boost::asio::cancellation_type type) {
  if (type == boost::asio::cancellation_type::none) return;
  auto self = queue.lock();
  if (!self) return;
  self->cancel_waiter(id);
}

}  // namespace

}  // namespace ruded::async::detail
