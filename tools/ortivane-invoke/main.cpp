// Headless command runner for tests and benchmarks: the program's dispatcher, state and registries without a
// window. One request per line on standard input, {"id": 1, "cmd": "settings_get", "args": {}}; one line per
// answer, {"id": 1, "ok": RESULT} or {"id": 1, "err": REJECTION}, and one line per broadcast event,
// {"event": NAME, "payload": PAYLOAD}. The calling window is "main". Ends after the end of input once every
// answer is written.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "src/app/application.hpp"

namespace {

class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(m_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_mutex;
};

class HeadlessApp final : public lib::AppHandle {
 public:
  explicit HeadlessApp(Output& out) : m_out(out) {}
  void emit(std::string_view event, lib::JsonText payload) override {
    m_out.line("{\"event\":" + lib::string_text(event).text + ",\"payload\":" + payload.text + "}");
  }
  void emit_to(std::string_view label, std::string_view event, lib::JsonText payload) override {
    if (label == "main") emit(event, std::move(payload));
  }
  std::vector<std::string> window_labels() override { return {"main"}; }

 private:
  Output& m_out;
};

}  // namespace

int main(int argc, char** argv) {
  Output out;
  auto host = std::make_shared<HeadlessApp>(out);
  auto context = app::build(host);
  app::setup(*context, std::vector<std::string>(argv, argv + argc));

  std::mutex mutex;
  std::condition_variable done;
  long outstanding = 0;

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.empty()) continue;
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      out.line("{\"error\":\"unreadable request\"}");
      continue;
    }
    std::string id = request.contains("id") ? request["id"].dump() : "null";
    {
      std::lock_guard lock(mutex);
      ++outstanding;
    }
    lib::Invocation invocation{
        .name = request["cmd"].get<std::string>(),
        .body = request.contains("args") ? request["args"] : nlohmann::json::object(),
        .window = "main",
        .resolve =
            [&, id](lib::Reply reply) {
              out.line("{\"id\":" + id + (reply ? ",\"ok\":" + reply->text : ",\"err\":" + reply.error().text) + "}");
              std::lock_guard lock(mutex);
              if (--outstanding == 0) done.notify_all();
            },
    };
    lib::dispatch(*context, std::move(invocation));
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return outstanding == 0; });
  return 0;
}
