/*
 * Turns a named command with JSON arguments into a handler call and exactly one kind of answer, a
 * reply passed to the invocation's resolver. A table built from the fixed list of specs pairs each
 * name with a handler and with the place where it runs. Dispatch finds the entry, wraps the
 * arguments in a Call, and runs the handler at once or queues it. Handlers read typed arguments
 * through the arg specialisations, which throw ArgError on bad input; the runner turns that into a
 * rejection.
 */
#include "src/lib/invoke.hpp"

#include <exception>

namespace lib {

// A command needs a row here before a handler can be set for it. The run kind decides whether the
// handler runs inside invoke_handler or is queued. The array size must follow added rows, and a
// name must fit the 8 to 24 bytes that CommandTable::find accepts: "keys_add" is at the lower
// bound, "portable_change_password" at the upper.
const std::array<CommandSpec, 79> command_specs = {{
    {"portable_info", RunKind::main_thread},
    {"open_portable_download", RunKind::main_thread},
    {"take_pending_imports", RunKind::main_thread},
    {"write_archive_file", RunKind::main_thread},
    {"settings_get", RunKind::main_thread},
    {"settings_set", RunKind::main_thread},
    {"open_window", RunKind::task},
    {"take_launch", RunKind::main_thread},
    {"window_count", RunKind::main_thread},
    {"store_start", RunKind::task_blocking},
    {"store_save", RunKind::task_blocking},
    {"store_poll", RunKind::task_blocking},
    {"store_reload", RunKind::task_blocking},
    {"store_choose_root", RunKind::task_blocking},
    {"store_use_internal", RunKind::task_blocking},
    {"store_reveal", RunKind::main_thread},
    {"service_root", RunKind::main_thread},
    {"prepare_subfolder", RunKind::main_thread},
    {"read_archive_file", RunKind::main_thread},
    {"keys_state", RunKind::task_blocking},
    {"keys_unlock", RunKind::task_blocking},
    {"keys_set_password", RunKind::task_blocking},
    {"keys_change_password", RunKind::task_blocking},
    {"keys_add", RunKind::task_blocking},
    {"keys_generate", RunKind::task_blocking},
    {"keys_rename", RunKind::task_blocking},
    {"keys_delete", RunKind::task_blocking},
    {"secret_get", RunKind::task_blocking},
    {"secret_set", RunKind::task_blocking},
    {"secret_delete_all", RunKind::task_blocking},
    {"secret_copy", RunKind::task_blocking},
    {"import_key", RunKind::task_blocking},
    {"portable_create", RunKind::task_blocking},
    {"portable_unlock", RunKind::task_blocking},
    {"portable_check", RunKind::task_blocking},
    {"portable_change_password", RunKind::task_blocking},
    {"portable_reset", RunKind::task_blocking},
    {"verify_user", RunKind::task_blocking},
    {"known_hosts_list", RunKind::main_thread},
    {"known_hosts_forget", RunKind::main_thread},
    {"connection_test", RunKind::task},
    {"system_user", RunKind::main_thread},
    {"connection_user", RunKind::main_thread},
    {"session_user_set", RunKind::main_thread},
    {"session_users", RunKind::main_thread},
    {"terminal_connect", RunKind::main_thread},
    {"terminal_run_script", RunKind::main_thread},
    {"terminal_list", RunKind::main_thread},
    {"terminal_write", RunKind::main_thread},
    {"terminal_resize", RunKind::main_thread},
    {"terminal_disconnect", RunKind::main_thread},
    {"terminal_close", RunKind::main_thread},
    {"terminal_snapshot", RunKind::main_thread},
    {"prompt_answer", RunKind::main_thread},
    {"snippets_list", RunKind::main_thread},
    {"snippets_save", RunKind::main_thread},
    {"snippets_delete", RunKind::main_thread},
    {"sftp_connect", RunKind::main_thread},
    {"sftp_snapshot", RunKind::main_thread},
    {"sftp_disconnect", RunKind::main_thread},
    {"sftp_close", RunKind::main_thread},
    {"sftp_cancel", RunKind::main_thread},
    {"sftp_answer", RunKind::main_thread},
    {"sftp_list", RunKind::task},
    {"sftp_mkdir", RunKind::task},
    {"sftp_rename", RunKind::task},
    {"sftp_delete", RunKind::task},
    {"sftp_upload", RunKind::task},
    {"sftp_download", RunKind::task},
    {"local_home", RunKind::main_thread},
    {"local_parent", RunKind::main_thread},
    {"remote_parent", RunKind::main_thread},
    {"local_mkdir", RunKind::task_blocking},
    {"local_list", RunKind::task_blocking},
    {"read_text_file", RunKind::main_thread},
    {"forward_start", RunKind::main_thread},
    {"forward_stop", RunKind::main_thread},
    {"forward_list", RunKind::main_thread},
    {"forward_answer", RunKind::main_thread},
}};

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) + "`";
}

// Gives each listed name a handler that rejects, so a command without a real handler yet is still
// found and answers with its own text instead of the unknown-command one. The lambda owns a copy
// of the name.
CommandTable::CommandTable() {
  m_entries.reserve(command_specs.size());
  for (const auto& spec : command_specs) {
    m_entries.emplace_back(spec, [name = std::string(spec.name)](Call&) -> Reply {
      return reject_text("comando non ancora disponibile in questa versione: " + name);
    });
  }
}

// Replaces the handler in place and adds no entry, so pointers handed out by find stay valid. A
// name missing from command_specs is a programming error and throws.
void CommandTable::set(std::string_view name, Handler handler) {
  for (auto& entry : m_entries) {
    if (entry.first.name == name) {
      entry.second = std::move(handler);
      return;
    }
  }
  throw std::logic_error("no such command: " + std::string(name));
}

// The result points into the table and is null for an unknown name. The comparison is exact,
// including case.
const std::pair<CommandSpec, Handler>* CommandTable::find(std::string_view name) const {
  // Command names are 8 to 24 bytes: anything else is unknown without comparing.
  if (name.size() < 8 || name.size() > 24) return nullptr;
  for (const auto& entry : m_entries)
    if (entry.first.name == name) return &entry;
  return nullptr;
}

// ---- arguments

namespace {

const char* json_type_name(const nlohmann::json& v) { return v.type_name(); }

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return std::string("invalid type: ") + json_type_name(v) + ", expected " + std::string(expected);
}

}  // namespace

// Looks in the parsed body first, then among the arguments kept as JSON text. Null means the key
// is absent or the body is not an object; a key present with a JSON null gives a pointer to that
// null, and the arg specialisations rely on the difference.
const nlohmann::json* Call::raw(std::string_view key) const {
  if (!m_body) throw ArgError{invalid_arg_text(m_name, key, "the request body is raw bytes, not JSON")};
  if (!m_body->is_object()) return nullptr;
  auto it = m_body->find(key);
  if (it != m_body->end()) return &*it;
  auto text = m_texts.find(key);
  if (text == m_texts.end()) return nullptr;
  // Read as a value on first use, for commands that take this argument as a value. The text was checked to be JSON.
  auto& body = const_cast<nlohmann::json&>(*m_body);
  // Storing the value makes later lookups find it in the body, after which text() returns null for
  // this key. Object entries are map nodes, so pointers returned earlier survive the insertion.
  // The write happens behind a const method, so one Call must not be read from two threads at
  // once.
  return &(body[text->first] = nlohmann::json::parse(text->second));
}

// Gives the unparsed JSON text of an argument without building a value. Null also covers a key
// already held in the body, so a handler that wants the text must ask before anything reads the
// key through raw(), and be ready to fall back to it.
const std::string* Call::text(std::string_view key) const {
  if (!m_body || !m_body->is_object() || m_body->contains(key)) return nullptr;
  auto it = m_texts.find(key);
  return it == m_texts.end() ? nullptr : &it->second;
}

ArgError Call::invalid(std::string_view key, std::string_view reason) const {
  return ArgError{invalid_arg_text(m_name, key, reason)};
}

// The reason repeats the command name inside the general wording: for "local_list" and key "path"
// it ends in "command local_list missing required key path".
ArgError Call::missing(std::string_view key) const {
  return invalid(key, "command " + m_name + " missing required key " + std::string(key));
}

namespace {

// Converts nothing: the number 5 is rejected with "invalid type: number, expected a string". The
// key is only for the error text.
std::string read_text(const Call& call, std::string_view key, const nlohmann::json& v) {
  if (!v.is_string()) throw call.invalid(key, invalid_type(v, "a string"));
  return v.get<std::string>();
}

// One element that is not a string fails the whole list, and the error names the argument, not the
// position. An empty array gives an empty list.
std::vector<std::string> read_texts(const Call& call, std::string_view key, const nlohmann::json& v) {
  if (!v.is_array()) throw call.invalid(key, invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(read_text(call, key, item));
  return out;
}

}  // namespace

template <>
std::string Call::arg<std::string>(std::string_view key) const {
  // A JSON null is not missing here: it passes the null-pointer test and read_text rejects it as a
  // wrong type.
  const auto* v = raw(key);
  if (!v) throw missing(key);
  return read_text(*this, key, *v);
}

template <>
std::optional<std::string> Call::arg<std::optional<std::string>>(std::string_view key) const {
  const auto* v = raw(key);
  // Absent and null both mean no value; a value of another wrong type still throws.
  if (!v || v->is_null()) return std::nullopt;
  return read_text(*this, key, *v);
}

// Accepts integers from 0 to 4294967295. 4294967296 fails the range test, -1 falls to the second
// integer check, and 1.0 is a floating-point number to the parser, so it ends as an invalid type.
template <>
std::uint32_t Call::arg<std::uint32_t>(std::string_view key) const {
  const auto* v = raw(key);
  if (!v) throw missing(key);
  // Parsed text gives unsigned numbers for non-negative integers; values built in code may be signed.
  if (v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
    auto n = v->get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) throw invalid(key, "invalid value: integer " + std::to_string(n) + ", expected u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v->is_number_integer()) throw invalid(key, "invalid value: integer " + v->dump() + ", expected u32");
  throw invalid(key, invalid_type(*v, "u32"));
}

template <>
bool Call::arg<bool>(std::string_view key) const {
  const auto* v = raw(key);
  if (!v) throw missing(key);
  // Numbers and texts such as 1 or "true" are not taken as booleans.
  if (!v->is_boolean()) throw invalid(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

template <>
std::vector<std::string> Call::arg<std::vector<std::string>>(std::string_view key) const {
  const auto* v = raw(key);
  if (!v) throw missing(key);
  return read_texts(*this, key, *v);
}

template <>
std::optional<std::vector<std::string>> Call::arg<std::optional<std::vector<std::string>>>(
    std::string_view key) const {
  const auto* v = raw(key);
  // Keeps no list apart from an empty one: null gives no value, while [] gives an engaged empty
  // vector.
  if (!v || v->is_null()) return std::nullopt;
  return read_texts(*this, key, *v);
}

// Reads pairs such as [["a", true], ["b", false]] in their order, keeping duplicates.
template <>
std::vector<std::pair<std::string, bool>> Call::arg<std::vector<std::pair<std::string, bool>>>(
    std::string_view key) const {
  const auto* v = raw(key);
  if (!v) throw missing(key);
  if (!v->is_array()) throw invalid(key, invalid_type(*v, "a sequence"));
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& item : *v) {
    // The size must be checked before indexing, since reading past the end of a const JSON array
    // is undefined.
    if (!item.is_array() || item.size() != 2) throw invalid(key, invalid_type(item, "a tuple of size 2"));
    if (!item[1].is_boolean()) throw invalid(key, invalid_type(item[1], "a boolean"));
    out.emplace_back(read_text(*this, key, item[0]), item[1].get<bool>());
  }
  return out;
}

template <>
nlohmann::json Call::arg<nlohmann::json>(std::string_view key) const {
  // Null is a valid value here, so only an absent key fails. The caller gets a copy, independent
  // of the body.
  const auto* v = raw(key);
  if (!v) throw missing(key);
  return *v;
}

template <>
std::optional<nlohmann::json> Call::arg<std::optional<nlohmann::json>>(std::string_view key) const {
  const auto* v = raw(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// For handlers that act on the window that called them; a call without one ends as a rejection
// through run_handler.
const std::string& Call::window() const {
  if (!m_window) throw ArgError{"command " + m_name + " needs a calling window"};
  return *m_window;
}

AppHandle& Call::app() const { return m_context.app(); }
const std::shared_ptr<AppHandle>& Call::app_ptr() const { return m_context.app_ptr(); }
Runtime& Call::runtime() const { return m_context.runtime(); }

// ---- dispatch

namespace {

// Runs a handler to its answer. An argument failure rejects with its text; any other escaping exception
// (a failed blocking job among them) rejects with a plain text, and the process keeps running.
Reply run_handler(const Handler& handler, Call& call) {
  try {
    return handler(call);
  } catch (const ArgError& e) {
    return reject_text(e.text);
  } catch (const std::exception& e) {
    return reject_text(std::string("operazione interrotta: ") + e.what());
  } catch (...) {
    return reject_text("operazione interrotta");
  }
}

}  // namespace

// False means the name is unknown and nothing was resolved, leaving the answer to the caller. True
// means the reply was delivered already or will be when the queued job runs.
bool Context::invoke_handler(Invocation invocation) {
  // The lookup must precede building the Call, which moves the name out of the invocation.
  const auto* entry = m_table.find(invocation.name);
  if (!entry) return false;
  auto call = std::make_shared<Call>(*this, std::move(invocation.name), std::move(invocation.body),
                                     std::move(invocation.window), std::move(invocation.texts));
  if (entry->first.kind == RunKind::main_thread) {
    // The reply is resolved before this returns, so a slow handler of this kind holds up the
    // calling thread.
    invocation.resolve(run_handler(entry->second, *call));
    return true;
  }
  // The job copies the handler, so replacing the table entry later does not affect it. A lambda
  // that is not mutable sees its captures as const; going through the shared pointer still yields
  // the non-const Call that handlers take.
  auto job = [handler = entry->second, call, resolve = std::move(invocation.resolve)] {
    resolve(run_handler(handler, *call));
  };
  // A task whose work is a blocking job runs on the blocking pool as a whole, so no worker waits for it.
  if (entry->first.kind == RunKind::task_blocking)
    m_runtime.spawn_blocking(std::move(job));
  else
    m_runtime.spawn(std::move(job));
  return true;
}

void dispatch(Context& context, Invocation invocation) {
  // Resolver and name are copied first because the invocation is moved away below, and an unknown
  // name still needs both for its rejection.
  auto resolve = invocation.resolve;
  std::string name = invocation.name;
  if (!context.invoke_handler(std::move(invocation))) resolve(reject_text(unknown_command_text(name)));
}

}  // namespace lib
