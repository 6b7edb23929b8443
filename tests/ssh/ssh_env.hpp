#pragma once
// Shared by the SSH tests: a private data folder, a real Secret Service when it can run, a record of the
// announced user maps, and prompters.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/archive/records.hpp"
#include "src/ssh/prompt.hpp"
#include "tests/support/child.hpp"
#include "tests/support/sshd.hpp"

namespace sshtest {

// The data folder of this test program (ORTIVANE_DATA_DIR).
const std::filesystem::path& data_dir();
// Whether a Secret Service runs for this program (secrets can be stored).
bool have_secret_store();
// Every map announced through the session-users listener so far.
std::vector<std::map<std::string, std::string>> announced_users();

// A host record for 127.0.0.1:port.
archive::Connection host(std::uint16_t port, archive::AuthKind auth = archive::AuthKind::password,
                         const std::string& user = "");

// Answers each question with a function of the form; records every form asked.
class ScriptPrompter final : public ssh::Prompter {
 public:
  using Script = std::function<ssh::PromptAnswer(const ssh::PromptForm&)>;
  explicit ScriptPrompter(Script script = {}) : m_script(std::move(script)) {}
  ssh::PromptAnswer ask(ssh::PromptForm form, std::stop_token) override {
    std::lock_guard lock(m_mutex);
    m_asked.push_back(form);
    return m_script ? m_script(form) : std::nullopt;
  }
  std::vector<ssh::PromptForm> asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }

 private:
  Script m_script;
  std::mutex m_mutex;
  std::vector<ssh::PromptForm> m_asked;
};

// A real sshd with a password login, after a first connection has opened what libssh and OpenSSL keep for the
// whole process, so that a test's descriptor and session counts see only its own.
class WarmServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // A saved host for the server, its password remembered.
  archive::Connection host();

  std::unique_ptr<support::Sshd> server;
};

}  // namespace sshtest
