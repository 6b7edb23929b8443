#include "src/desktop/bridge.hpp"

#include <exception>
#include <utility>
#include <set>

#include "core/archive/json_text.hpp"

namespace desktop {

namespace {

std::expected<std::string, std::string> text_field(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string())
    return std::unexpected(std::string("bridge message without a text \"") + key + "\"");
  return it->get<std::string>();
}

nlohmann::json args_field(nlohmann::json& message) {
  auto it = message.find("args");
  return it == message.end() ? nlohmann::json::object() : std::move(*it);
}

}  // namespace

std::expected<Message, std::string> parse_message(nlohmann::json message) {
  if (!message.is_object()) return std::unexpected(std::string("bridge message is not an object"));
  auto kind = text_field(message, "kind");
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "invoke") {
    auto cmd = text_field(message, "cmd");
    if (!cmd) return std::unexpected(cmd.error());
    return InvokeMessage{std::move(*cmd), args_field(message)};
  }
  if (*kind == "plugin") {
    auto plugin = text_field(message, "plugin");
    if (!plugin) return std::unexpected(plugin.error());
    auto op = text_field(message, "op");
    if (!op) return std::unexpected(op.error());
    return PluginMessage{std::move(*plugin), std::move(*op), args_field(message)};
  }
  if (*kind == "ready") return ReadyMessage{};
  return std::unexpected("unknown bridge message kind " + lib::string_text(*kind).text);
}

std::optional<SplitMessage> split_message(std::string_view text, std::size_t large) {
  auto members = archive::json_object_members(text);
  if (!members) return std::nullopt;
  // One member's text as a value; the cursor checked it, so the library reads it.
  auto value = [](std::string_view member) { return nlohmann::json::parse(member, nullptr, false); };
  SplitMessage out{nlohmann::json::object(), {}};
  std::set<std::string_view> keys;
  for (const auto& m : *members) {
    if (!keys.insert(m.key).second) return std::nullopt;
    if (m.key != "args") {
      out.message[m.key] = value(m.value);
      continue;
    }
    auto args = archive::json_object_members(m.value);
    if (!args) return std::nullopt;
    auto& kept = out.message["args"] = nlohmann::json::object();
    std::set<std::string_view> names;
    for (const auto& a : *args) {
      if (!names.insert(a.key).second) return std::nullopt;
      if (a.value.size() >= large)
        out.texts.emplace(a.key, std::string(a.value));
      else
        kept[a.key] = value(a.value);
    }
  }
  for (const auto& [key, v] : out.message.items())
    if (v.is_discarded()) return std::nullopt;
  if (auto args = out.message.find("args"); args != out.message.end())
    for (const auto& [key, v] : args->items())
      if (v.is_discarded()) return std::nullopt;
  // Only commands take arguments as text.
  if (!out.texts.empty() && out.message.value("kind", nlohmann::json()) != "invoke") return std::nullopt;
  return out;
}

std::string reply_text(const lib::Reply& reply) {
  return reply ? "{\"ok\":" + reply->text + "}" : "{\"err\":" + reply.error().text + "}";
}

std::string event_script(std::string_view event, const lib::JsonText& payload, std::uint64_t number) {
  // Guarded: a page without the bridge (or with a broken one) simply ignores the event. The payload goes as a
  // text for JSON.parse: a large payload (a whole archive) written as a script literal takes the page seconds
  // to compile, where reading it as JSON takes milliseconds.
  std::string literal = lib::string_text(payload.text).text;
  std::string script = "window.__ortivane&&window.__ortivane.dispatch(" + lib::string_text(event).text + ",JSON.parse(";
  script.reserve(script.size() + literal.size() + 3);
  script += literal;
  script += ')';
  if (number != 0) script += "," + std::to_string(number);
  script += ");";
  return script;
}

std::string answer_text(const lib::Reply& reply, const SharedPayload* last) {
  if (reply && last && last->text && *last->text == reply->text)
    return "{\"okEvent\":" + std::to_string(last->number) + "}";
  return reply_text(reply);
}

bool is_app_page(std::string_view uri) { return uri.starts_with("app://main/"); }

bool EventQueue::push(std::string script) {
  if (m_ready) return true;
  m_bytes += script.size();
  m_scripts.push_back(std::move(script));
  while (m_bytes > m_limit && !m_scripts.empty()) {
    m_bytes -= m_scripts.front().size();
    m_scripts.pop_front();
  }
  return false;
}

bool EventInbox::add(std::optional<std::string> window, std::string script, SharedPayload shared) {
  std::lock_guard lock(m_mutex);
  m_items.push_back({std::move(window), std::move(script), std::move(shared)});
  return !std::exchange(m_asked, true);
}

std::vector<EventInbox::Item> EventInbox::take() {
  std::lock_guard lock(m_mutex);
  m_asked = false;
  return std::exchange(m_items, {});
}

std::string events_for(const std::vector<EventInbox::Item>& items, std::string_view window) {
  std::string run;
  for (const auto& item : items) {
    if (item.window && *item.window != window) continue;
    if (!run.empty()) run += '\n';
    run += item.script;
  }
  return run;
}

std::optional<std::string> EventPacer::offer(std::string script, Clock::time_point now) {
  if (m_held.empty()) {
    if (m_sent == 0 || now - m_start >= m_interval) {
      m_start = now;
      m_sent = 0;
    }
    if (m_sent < m_burst) {
      ++m_sent;
      return script;
    }
  }
  m_held += script;
  m_held += '\n';
  return std::nullopt;
}

std::optional<EventPacer::Clock::time_point> EventPacer::due() const {
  if (m_held.empty()) return std::nullopt;
  return m_start + m_interval;
}

std::string EventPacer::take(Clock::time_point now) {
  std::string run = std::move(m_held);
  m_held.clear();
  if (!run.empty()) {
    m_start = now;
    m_sent = 1;
  }
  return run;
}

void EventPacer::reset() {
  m_held.clear();
  m_sent = 0;
}

std::vector<std::string> EventQueue::set_ready() {
  // Joined into runs of about 1 MiB: one script run per event would cost a round trip each.
  constexpr std::size_t run_size = 1u << 20;
  std::vector<std::string> runs;
  for (auto& script : m_scripts) {
    if (runs.empty() || runs.back().size() + script.size() > run_size) runs.emplace_back();
    runs.back() += script;
    runs.back() += '\n';
  }
  m_scripts.clear();
  m_bytes = 0;
  m_ready = true;
  return runs;
}

void PluginTable::add(std::string plugin, std::string op, PluginOp fn) {
  m_ops[{std::move(plugin), std::move(op)}] = std::move(fn);
}

void PluginTable::add_sync(std::string plugin, std::string op, std::function<lib::Reply(const PluginCall&)> fn) {
  add(std::move(plugin), std::move(op), [fn = std::move(fn)](PluginCall call) { call.resolve(fn(call)); });
}

void PluginTable::call(const std::string& plugin, const std::string& op, PluginCall call) const {
  if (m_permission) {
    if (auto refusal = m_permission(call.window, plugin, op)) {
      call.resolve(lib::reject_text(*refusal));
      return;
    }
  }
  auto it = m_ops.find(std::pair{plugin, op});
  if (it == m_ops.end()) {
    call.resolve(lib::reject_text("unknown operation " + op + " of facility " + plugin));
    return;
  }
  auto resolve = call.resolve;
  try {
    it->second(std::move(call));
  } catch (const std::exception& e) {
    resolve(lib::reject_text(e.what()));
  }
}

void route_message(lib::Context& context, const PluginTable& plugins, const std::string& window,
                   nlohmann::json message, std::function<void(lib::Reply)> resolve,
                   const std::function<void()>& on_ready, lib::ArgTexts texts) {
  auto parsed = parse_message(std::move(message));
  if (!parsed) {
    resolve(lib::reject_text(parsed.error()));
  } else if (auto* invoke = std::get_if<InvokeMessage>(&*parsed)) {
    lib::dispatch(context, lib::Invocation{std::move(invoke->cmd), std::move(invoke->args), window, std::move(resolve),
                                           std::move(texts)});
  } else if (auto* plugin = std::get_if<PluginMessage>(&*parsed)) {
    plugins.call(plugin->plugin, plugin->op, PluginCall{window, std::move(plugin->args), std::move(resolve)});
  } else {
    resolve(lib::ok_null());
    on_ready();
  }
}

}  // namespace desktop
