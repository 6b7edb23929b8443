#pragma once
#include <memory>

#include "src/lib/app.hpp"

namespace sftp {

class SftpRegistry {
 public:
  explicit SftpRegistry(std::shared_ptr<lib::EventSink> sink) : m_sink(std::move(sink)) {}

 private:
  std::shared_ptr<lib::EventSink> m_sink;
};

}  // namespace sftp
