#pragma once
// Application state registered by type; commands reach each state under an argument name of their own.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace lib {

class StateRegistry {
 public:
  // Registers a state once; a second registration of the same type keeps the first.
  template <class T>
  void put(std::shared_ptr<T> state) {
    std::lock_guard lock(m_mutex);
    m_states.emplace(std::type_index(typeid(T)), std::move(state));
  }

  // The registered state of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(m_mutex);
    auto it = m_states.find(std::type_index(typeid(T)));
    return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}  // namespace lib
