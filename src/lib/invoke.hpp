#pragma once
// Command dispatch: one call from a page, its arguments and supplied values, and the table of the 79 commands.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/app.hpp"
#include "src/lib/command_error.hpp"
#include "src/lib/json.hpp"
#include "src/lib/runtime.hpp"
#include "src/lib/state.hpp"

namespace lib {

// A resolved call carries the result, a rejected call the rejection value (a JSON string, a CommandError
// object, or a command's own record).
using Reply = std::expected<JsonText, JsonText>;

// Resolves with a JSON value (nlohmann::json or ordered_json as it is, anything else converted to json).
template <class T>
Reply ok(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>)
    return to_text(value);
  else
    return to_text(nlohmann::json(value));
}
inline Reply ok_null() { return null_text(); }
inline Reply reject_text(std::string_view text) { return std::unexpected(string_text(text)); }
inline Reply reject(const CommandError& error) { return std::unexpected(to_text(command_error_json(error))); }

// Arguments kept as their JSON text, by name (checked to be JSON): large ones, which commands that know them
// read straight from the text and others get as values when they first ask.
using ArgTexts = std::map<std::string, std::string, std::less<>>;

// One call from a page, consumed by the dispatcher.
struct Invocation {
  std::string name;
  std::optional<nlohmann::json> body;  // none: the body was raw bytes
  std::optional<std::string> window;    // label of the calling window, none when it has no window
  std::function<void(Reply)> resolve;   // answers exactly once, from any thread
  ArgTexts texts;                       // members of the body kept as text (not in `body`)
};

// Thrown while taking supplied values or reading arguments: the call is rejected with this text.
struct ArgError {
  std::string text;
};

class Context;

// What a command handler sees of its call. Values are taken in the order the handler asks for them; the first
// that cannot be taken or read throws ArgError, which rejects the call.
class Call {
 public:
  Call(Context& context, std::string name, std::optional<nlohmann::json> body, std::optional<std::string> window,
       ArgTexts texts = {})
      : m_context(context),
        m_name(std::move(name)),
        m_body(std::move(body)),
        m_window(std::move(window)),
        m_texts(std::move(texts)) {}

  const std::string& name() const { return m_name; }

  // Reads argument `key` as T: std::string, std::optional<std::string>, std::uint32_t, bool,
  // std::vector<std::string>, std::optional<std::vector<std::string>>, std::vector<std::pair<std::string, bool>>,
  // nlohmann::json (any present value, required) or std::optional<nlohmann::json> (null or absent give none).
  template <class T>
  T arg(std::string_view key) const;

  // The value under `key` when the body is an object holding it; null otherwise. Throws for a raw-bytes body.
  const nlohmann::json* raw(std::string_view key) const;
  // The JSON text of argument `key` when the page's message kept it as text; null otherwise (then raw()).
  const std::string* text(std::string_view key) const;

  // The invalid-argument rejection for `key` with the reader's reason, for records read by their own readers.
  ArgError invalid(std::string_view key, std::string_view reason) const;
  // The same for an absent argument: "command C missing required key K".
  ArgError missing(std::string_view key) const;

  // The registered state of type T under the argument name `key`; missing-state rejection when absent.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const;

  // The label of the calling window; rejects when the page has no window.
  const std::string& window() const;

  AppHandle& app() const;
  const std::shared_ptr<AppHandle>& app_ptr() const;
  Runtime& runtime() const;

  // Runs f where its waiting starves no worker, and answers its result (for task commands only).
  template <class F>
  auto blocking(F f) const { return runtime().blocking(std::move(f)); }

 private:
  Context& m_context;
  std::string m_name;
  std::optional<nlohmann::json> m_body;
  std::optional<std::string> m_window;
  ArgTexts m_texts;
};

enum class RunKind { main_thread, task, task_blocking };

using Handler = std::function<Reply(Call&)>;

struct CommandSpec {
  std::string_view name;
  RunKind kind;
};

// The 79 commands of the program, with how each runs.
extern const std::array<CommandSpec, 79> command_specs;

// The command table: every name of command_specs, each with its handler. A name whose subsystem is not built
// rejects with a clear text until its module installs a handler.
class CommandTable {
 public:
  CommandTable();
  // Installs the handler of a known command; an unknown name is a programming error (throws std::logic_error).
  void set(std::string_view name, Handler handler);
  // Exact, case-sensitive match; null when the name is none of the 79.
  const std::pair<CommandSpec, Handler>* find(std::string_view name) const;

 private:
  std::vector<std::pair<CommandSpec, Handler>> m_entries;
};

// Everything a command can reach: the host, the runtime, the registered state and the table.
class Context {
 public:
  explicit Context(std::shared_ptr<AppHandle> app) : m_app(std::move(app)) {}

  AppHandle& app() { return *m_app; }
  const std::shared_ptr<AppHandle>& app_ptr() const { return m_app; }
  Runtime& runtime() { return m_runtime; }
  StateRegistry& states() { return m_states; }
  CommandTable& table() { return m_table; }

  // Dispatches one call. Called on the main thread. Returns false, without answering, when the name is none
  // of the 79 (the host then rejects with unknown_command_text). Main-thread commands are answered before it
  // returns; task commands are answered later from the worker pool.
  bool invoke_handler(Invocation invocation);

 private:
  std::shared_ptr<AppHandle> m_app;
  StateRegistry m_states;
  CommandTable m_table;
  Runtime m_runtime;  // last: its threads stop first, while the state they use still exists
};

// The framework's own rejection texts.
std::string unknown_command_text(std::string_view name);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_state_text(std::string_view command, std::string_view key);

// Runs a host's whole dispatch of one call: the handler, or the unknown-command rejection.
void dispatch(Context& context, Invocation invocation);

template <class T>
std::shared_ptr<T> Call::state(std::string_view key) const {
  auto value = m_context.states().get<T>();
  if (!value) throw ArgError{missing_state_text(m_name, key)};
  return value;
}

}  // namespace lib
