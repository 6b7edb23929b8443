#pragma once
#include <memory>

#include "src/lib/app.hpp"

namespace sessions {

class TerminalRegistry {
 public:
  explicit TerminalRegistry(std::shared_ptr<lib::EventSink> sink) : m_sink(std::move(sink)) {}

 private:
  std::shared_ptr<lib::EventSink> m_sink;
};

}  // namespace sessions

namespace sessions {
// The snippets of the hosts folder as application state ("cache").
struct SnippetCache {};
}  // namespace sessions
