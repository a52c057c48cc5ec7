// The managed state objects of the process: exactly one of each type, registered once at
// start-up and handed to command bodies as shared references. Registration happens on the
// main thread before the event loop starts; afterwards the registry is read-only and any
// thread may look a state up. The states guard their own contents.
#pragma once

#include <cassert>
#include <memory>
#include <utility>
#include <vector>

namespace ruded::app {

class StateRegistry {
 public:
  // Registers the one object of type T. Registering a type twice is a programming error.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    assert(state != nullptr);
    assert(find(key<T>()) == nullptr && "managed state registered twice");
    states_.emplace_back(key<T>(), std::move(state));
  }

  // The object of type T. Asking for a type that was never registered is a programming error.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    const std::shared_ptr<void>* state = find(key<T>());
    assert(state != nullptr && "managed state not registered");
    return std::static_pointer_cast<T>(*state);
  }

  template <class T>
  [[nodiscard]] bool contains() const {
    return find(key<T>()) != nullptr;
  }

  [[nodiscard]] std::size_t size() const { return states_.size(); }

  // The position of T in registration order (for start-up checks); -1 when absent.
  template <class T>
  [[nodiscard]] int position() const {
    for (std::size_t i = 0; i < states_.size(); ++i) {
      if (states_[i].first == key<T>()) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  using Key = const void*;
  template <class T>
  static Key key() {
    static const char tag = 0;
    return &tag;
  }
  [[nodiscard]] const std::shared_ptr<void>* find(Key k) const {
    for (const auto& [type, state] : states_) {
      if (type == k) return &state;
    }
    return nullptr;
  }

  std::vector<std::pair<Key, std::shared_ptr<void>>> states_;
};

}  // namespace ruded::app
