#pragma once
#include <memory>

#include "src/lib/app.hpp"

namespace forward {

class Forwards {
 public:
  explicit Forwards(std::shared_ptr<lib::EventSink> sink) : m_sink(std::move(sink)) {}

 private:
  std::shared_ptr<lib::EventSink> m_sink;
};

}  // namespace forward
