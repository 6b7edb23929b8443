/*
 * Carries traffic between the page and the native side, both ways. An incoming envelope is split
 * or parsed, its deltas are rebuilt into whole arguments, and route_message hands it to a command,
 * a plugin operation or the ready callback. Outgoing events collect in EventInbox, events_for
 * turns them into scripts for one window, and EventPacer sends or holds these; EventQueue keeps
 * scripts until the page is ready. HeldPayloads ties the directions together: it records numbered
 * texts shared with the page, so that a message can name slices of an earlier text instead of
 * repeating it.
 */
#include "src/desktop/bridge.hpp"

#include <algorithm>
#include <cstring>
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

// Missing args become an empty object; present ones are moved out, so the message's own args must
// not be read afterwards.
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

// Parses the envelope member by member, so that a large argument stays raw JSON text and is never
// built as a json tree. The kind is tested last because args may come before it in the text.
std::optional<SplitMessage> split_message(std::string_view text, std::size_t large) {
  auto members = archive::json_object_members(text);
  if (!members) return std::nullopt;
  // One member's text as a value; the cursor checked it, so the library reads it.
  auto value = [](std::string_view member) { return nlohmann::json::parse(member, nullptr, false); };
  SplitMessage out{nlohmann::json::object(), {}};
  std::set<std::string_view> keys;
  for (const auto& m : *members) {
    // With a repeated key the result would depend on which copy wins, so the split gives up.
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
      // The length is that of the JSON text, quotes and escapes included: a string of six plain
      // letters counts as 8.
      if (a.value.size() >= large)
        out.texts.emplace(a.key, std::string(a.value));
      else
        kept[a.key] = value(a.value);
    }
  }
  // The parse does not throw but marks a failure as a discarded value, which is looked for here
  // once all members are in.
  for (const auto& [key, v] : out.message.items())
    if (v.is_discarded()) return std::nullopt;
  if (auto args = out.message.find("args"); args != out.message.end())
    for (const auto& [key, v] : args->items())
      if (v.is_discarded()) return std::nullopt;
  // Only commands take arguments as text.
  if (!out.texts.empty() && out.message.value("kind", nlohmann::json()) != "invoke") return std::nullopt;
  return out;
}

// Both texts are spliced in unquoted, so they must already be JSON; a null result gives
// {"ok":null}.
std::string reply_text(const lib::Reply& reply) {
  return reply ? "{\"ok\":" + reply->text + "}" : "{\"err\":" + reply.error().text + "}";
}

// Number 0 means a payload the page need not remember. Event "e" with payload [1] gives
// dispatch("e",JSON.parse("[1]")); with number 7 it gives dispatchText("e","[1]",7). A tally is
// appended as one more argument in either form.
std::string event_script(std::string_view event, const lib::JsonText& payload, std::uint64_t number,
                         std::optional<std::uint64_t> tally) {
  // Guarded: a page without the bridge (or with a broken one) simply ignores the event. The payload goes as a
  // text for JSON.parse: a large payload (a whole archive) written as a script literal takes the page seconds
  // to compile, where reading it as JSON takes milliseconds.
  std::string literal = lib::string_text(payload.text).text;
  std::string script = "window.__ortivane&&window.__ortivane.";
  script += number != 0 ? "dispatchText(" : "dispatch(";
  script += lib::string_text(event).text;
  script += number != 0 ? "," : ",JSON.parse(";
  script.reserve(script.size() + literal.size() + 24);
  script += literal;
  if (number != 0)
    script += "," + std::to_string(number);
  else
    script += ')';
  if (tally) script += "," + std::to_string(*tally);
  script += ");";
  return script;
}

// The oldest payload goes first. Once pushed out, its number is unknown to find, and apply_deltas
// refuses a message built on it.
void HeldPayloads::keep(SharedPayload payload) {
  m_payloads.push_back(std::move(payload));
  while (m_payloads.size() > kept) m_payloads.pop_front();
}

// The pointer leads into the held list, so use it before the next keep, which may drop that
// payload.
const SharedPayload* HeldPayloads::find(std::uint64_t number) const {
  for (const auto& p : m_payloads)
    if (p.number == number) return &p;
  return nullptr;
}

// Converts positions between UTF-8 bytes and UTF-16 code units, from units to bytes when
// from_units is set. In "aé" unit 2 is byte 3. None when a position lies inside a character or
// past the end, or when the text walked over is not UTF-8.
std::optional<std::vector<std::size_t>> text_positions(std::string_view text, std::vector<std::size_t> at,
                                                       bool from_units) {
  std::vector<std::size_t> out;
  out.reserve(at.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;  // bytes
  std::size_t u = 0;  // UTF-16 code units
  for (std::size_t target : at) {
    // i and u are not reset between targets, so one pass serves them all; positions must therefore
    // ascend. Repeats are fine, a smaller one gives none.
    for (;;) {
      std::size_t here = from_units ? u : i;
      if (here == target) break;
      if (here > target || i == n) return std::nullopt;  // inside a character, or past the end
      // ASCII runs count the same both ways: taken eight bytes at a time, never beyond the target.
      if (std::min(n - i, target - here) >= 8) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (!(word & 0x8080808080808080ull)) {
          i += 8;
          u += 8;
          continue;
        }
      }
      unsigned char c = s[i];
      std::size_t len;
      std::uint32_t cp;
      if (c < 0x80) {
        i += 1;
        u += 1;
        continue;
      } else if (c >= 0xC2 && c <= 0xDF) {
        // C0 and C1 are outside this range because they could only begin overlong forms.
        len = 2;
        cp = c & 0x1F;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
      } else {
        return std::nullopt;
      }
      if (n - i < len) return std::nullopt;
      for (std::size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
      i += len;
      // Characters above U+FFFF are surrogate pairs in UTF-16: U+1F600 takes 4 bytes and 2 units.
      u += len == 4 ? 2 : 1;
    }
    out.push_back(from_units ? i : u);
  }
  return out;
}

namespace {

// Asking for the end position forces the walk, and with it the checks, over the whole text.
bool valid_utf8(std::string_view text) { return text_positions(text, {text.size()}, false).has_value(); }

// Pieces as the page reads them: [FROM, TO] of the base, or a text.
void append_slice(std::string& out, std::size_t from, std::size_t to) {
  out += '[';
  out += std::to_string(from);
  out += ',';
  out += std::to_string(to);
  out += ']';
}

}  // namespace

// Describes next as the prefix and suffix it shares with base, plus the new middle. Base "aaXbb"
// and next "aaYYbb" share 2 bytes at each end, so the pieces are [0,2],"YY",[3,5], with slices
// counted in UTF-16 units of the base.
std::optional<std::string> event_delta_script(std::string_view event, const SharedPayload& base,
                                              const SharedPayload& next) {
  if (!base.text || !next.text || base.number == 0 || next.number == 0) return std::nullopt;
  std::string_view a = *base.text;
  std::string_view b = *next.text;
  std::size_t limit = std::min(a.size(), b.size());
  std::size_t prefix = std::mismatch(a.begin(), a.begin() + limit, b.begin()).first - a.begin();
  // The suffix may use only what the prefix left, or the two would overlap: for "aa" and "aaa" the
  // prefix is 2, the suffix 0 and the middle "a".
  std::size_t suffix = std::mismatch(a.rbegin(), a.rbegin() + (limit - prefix), b.rbegin()).first - a.rbegin();
  // Cut between characters: the page slices characters, not bytes.
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  while (prefix > 0 && prefix < b.size() && continuation(b[prefix])) --prefix;
  while (suffix > 0 && continuation(b[b.size() - suffix])) --suffix;
  std::string_view middle = b.substr(prefix, b.size() - prefix - suffix);
  // When more than half of the text is new, a delta saves too little and the caller sends the
  // whole payload.
  if (middle.size() * 2 > b.size()) return std::nullopt;
  auto units = text_positions(a, {prefix, a.size() - suffix, a.size()}, false);
  if (!units) return std::nullopt;
  std::string script = "window.__ortivane&&window.__ortivane.dispatchDelta(" + lib::string_text(event).text + "," +
                       std::to_string(base.number) + ",[";
  bool first = true;
  auto comma = [&] {
    if (!std::exchange(first, false)) script += ',';
  };
  if (prefix > 0) {
    comma();
    append_slice(script, 0, (*units)[0]);
  }
  if (!middle.empty()) {
    comma();
    script += lib::string_text(middle).text;
  }
  if (suffix > 0) {
    comma();
    append_slice(script, (*units)[1], (*units)[2]);
  }
  script += "]," + std::to_string(next.number) + ");";
  return script;
}

namespace {

// A count in a message: a whole number, not negative.
std::optional<std::uint64_t> count_of(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A non-negative number may also be stored as signed, so both forms count; 2.0 is a float and is
  // refused.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// The text the pieces of one argument rebuild from a payload the page holds; none when they do not fit it.
std::optional<std::string> rebuild(const nlohmann::json& delta, const HeldPayloads& held) {
  if (!delta.is_object()) return std::nullopt;
  auto base_field = delta.find("base");
  auto pieces = delta.find("pieces");
  if (base_field == delta.end() || pieces == delta.end() || !pieces->is_array()) return std::nullopt;
  auto number = count_of(*base_field);
  const SharedPayload* base = number ? held.find(*number) : nullptr;
  if (!base || !base->text) return std::nullopt;
  // Every slice's ends, in code units, mapped to bytes in one walk.
  std::vector<std::size_t> ends;
  for (const auto& piece : *pieces) {
    if (piece.is_string()) continue;
    if (!piece.is_array() || piece.size() != 2) return std::nullopt;
    auto from = count_of(piece[0]);
    auto to = count_of(piece[1]);
    if (!from || !to || *from > *to) return std::nullopt;
    ends.push_back(*from);
    ends.push_back(*to);
  }
  // Slices may come in any order, but text_positions needs ascending input. Pieces [5,9] and [0,5]
  // give the ends 5,9,0,5, sorted and made unique to 0,5,9.
  std::vector<std::size_t> sorted = ends;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  auto bytes = text_positions(*base->text, sorted, true);
  if (!bytes) return std::nullopt;
  auto byte_at = [&](std::size_t unit) {
    // Every end was put into sorted, so the search hits it exactly, and bytes has the same
    // indexes.
    return (*bytes)[std::lower_bound(sorted.begin(), sorted.end(), unit) - sorted.begin()];
  };
  std::string out;
  for (const auto& piece : *pieces) {
    if (piece.is_string()) {
      out += piece.get_ref<const std::string&>();
    } else {
      std::size_t from = byte_at(*count_of(piece[0]));
      out.append(*base->text, from, byte_at(*count_of(piece[1])) - from);
    }
  }
  return out;
}

}  // namespace

// Turns each delta into an ordinary argument, as raw text from large bytes up and parsed below
// that. False means the message must be refused; it may be partly changed by then.
bool apply_deltas(nlohmann::json& message, lib::ArgTexts& texts, const HeldPayloads& held, std::size_t large) {
  if (!message.is_object()) return true;  // refused as it stands by the reader of envelopes
  auto deltas = message.find("deltas");
  if (deltas == message.end()) return true;
  if (!deltas->is_object() || message.value("kind", nlohmann::json()) != "invoke") return false;
  auto args = message.find("args");
  // The json object is a std::map, so inserting args leaves the deltas iterator valid.
  if (args == message.end()) args = message.emplace("args", nlohmann::json::object()).first;
  if (!args->is_object()) return false;
  for (const auto& [name, delta] : deltas->items()) {
    // An argument may come in one form only; a second one under the same name would be ambiguous.
    if (args->contains(name) || texts.contains(name)) return false;
    auto text = rebuild(delta, held);
    if (!text) return false;
    if (text->size() >= large) {
      texts.emplace(name, std::move(*text));
      continue;
    }
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return false;
    (*args)[name] = std::move(value);
  }
  // Erased after the loop, because name and delta refer into it.
  message.erase(deltas);
  return true;
}

// Picks the shortest form the page can use: a bare event number when the reply equals the last
// held payload, a numbered reply when it is large enough to serve as a base for later deltas, and
// a plain reply otherwise. Errors are never numbered.
std::string answer_text(const lib::Reply& reply, HeldPayloads* held, std::atomic<std::uint64_t>& numbers) {
  if (!reply || !held) return reply_text(reply);
  const SharedPayload* last = held->last();
  if (last && last->text && *last->text == reply->text) return "{\"okEvent\":" + std::to_string(last->number) + "}";
  if (reply->text.size() < shared_payload_size || !valid_utf8(reply->text)) return reply_text(reply);
  SharedPayload kept{++numbers, std::make_shared<const std::string>(reply->text)};
  std::string text = "{\"number\":" + std::to_string(kept.number) + ",\"ok\":" + reply->text + "}";
  held->keep(std::move(kept));
  return text;
}

// The slash after the host is part of the test, so a longer host that merely starts with "main"
// does not match.
bool is_app_page(std::string_view uri) { return uri.starts_with("app://main/"); }

// True means the page is ready and the script was not stored, so the caller has to run it. False
// means it was queued.
bool EventQueue::push(std::string script) {
  if (m_ready) return true;
  m_bytes += script.size();
  m_scripts.push_back(std::move(script));
  // The oldest scripts go first; one that is larger than the limit empties the queue, itself
  // included.
  while (m_bytes > m_limit && !m_scripts.empty()) {
    m_bytes -= m_scripts.front().size();
    m_scripts.pop_front();
  }
  return false;
}

// Returns what the caller must schedule: a keyed event can wait (soon), one without a key cannot
// (now), and none means that an earlier request already covers this item.
EventInbox::Ask EventInbox::add(std::optional<std::string> window, std::string script, SharedPayload shared,
                                std::string event, std::string key) {
  std::lock_guard lock(m_mutex);
  Ask ask = key.empty() ? Ask::now : Ask::soon;
  m_items.push_back({std::move(window), std::move(script), std::move(event), std::move(shared), std::move(key)});
  // A pending soon does not cover a now, so an urgent event after a keyed one still asks again.
  if (m_asked == Ask::now || (m_asked == Ask::soon && ask == Ask::soon)) return Ask::none;
  m_asked = ask;
  return ask;
}

std::vector<EventInbox::Item> EventInbox::take() {
  std::lock_guard lock(m_mutex);
  // Cleared under the same lock that empties the list, so an item added afterwards asks anew and
  // is not left behind.
  m_asked = Ask::none;
  return std::exchange(m_items, {});
}

std::string joined(const std::vector<PageEvent>& events) {
  std::string run;
  for (const auto& event : events) {
    if (event.script.empty()) continue;
    if (!run.empty()) run += '\n';
    run += event.script;
  }
  return run;
}

// Items without a window go to every window. Of the items sharing a key only the last is kept, at
// its own place in the order. held belongs to one window's page; without it, payloads go out
// whole.
std::vector<PageEvent> events_for(std::vector<EventInbox::Item>& items, std::string_view window, HeldPayloads* held) {
  auto mine = [&](const EventInbox::Item& item) { return !item.window || *item.window == window; };
  std::map<std::string_view, std::size_t> last;  // of each key
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!items[i].key.empty() && mine(items[i])) last[items[i].key] = i;
  std::vector<PageEvent> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& item = items[i];
    if (!mine(item) || (!item.key.empty() && last[item.key] != i)) continue;
    if (item.shared.number == 0) {
      out.push_back({item.key, item.script});
      continue;
    }
    std::optional<std::string> delta;
    if (held && held->last()) delta = event_delta_script(item.event, *held->last(), item.shared);
    if (delta) {
      // Sent without its key, so that the pacer cannot replace it: a later delta may build on this
      // payload.
      out.push_back({{}, std::move(*delta)});
    } else {
      // The script is stored in the item, so the next window that needs the whole payload reuses
      // it.
      if (item.script.empty()) item.script = event_script(item.event, {*item.shared.text}, item.shared.number);
      out.push_back({{}, item.script});
    }
    // Kept whether sent whole or as a delta, and after last() was used, so the next shared item
    // builds on this one.
    if (held) held->keep(item.shared);
  }
  return out;
}

// Returns a script to run now, or none when the events were held. Up to m_burst batches pass per
// interval; with a burst of 2, the third batch within the interval waits.
std::optional<std::string> EventPacer::offer(std::vector<PageEvent> events, Clock::time_point now) {
  // Once something is held, later events are held too, even if the interval has passed; otherwise
  // they would overtake it.
  if (m_held.empty()) {
    if (m_sent == 0 || now - m_start >= m_interval) {
      m_start = now;
      m_sent = 0;
    }
    if (m_sent < m_burst) {
      ++m_sent;
      return joined(events);
    }
  }
  for (auto& event : events) {
    if (!event.key.empty()) {
      auto [at, fresh] = m_keyed.try_emplace(event.key, m_held.size());
      if (!fresh) {
        // The replaced event is blanked, not erased, so the indexes in m_keyed stay right; joined
        // skips empty scripts.
        m_held[at->second].script.clear();
        at->second = m_held.size();
      }
    }
    m_held.push_back(std::move(event));
  }
  return std::nullopt;
}

std::optional<EventPacer::Clock::time_point> EventPacer::due() const {
  if (m_held.empty()) return std::nullopt;
  return m_start + m_interval;
}

std::string EventPacer::take(Clock::time_point now) {
  std::string run = joined(m_held);
  m_held.clear();
  m_keyed.clear();
  // The held run opens a new interval and counts as its first batch.
  if (!run.empty()) {
    m_start = now;
    m_sent = 1;
  }
  return run;
}

void EventPacer::reset() {
  m_held.clear();
  m_keyed.clear();
  // With nothing counted as sent, the next offer opens a new interval whatever the clock says.
  m_sent = 0;
}

// Hands the backlog over once, in order, and switches push to its ready answer. The caller should
// run these before newer scripts to keep the order.
std::vector<std::string> EventQueue::set_ready() {
  // Joined into runs of about 1 MiB: one script run per event would cost a round trip each.
  constexpr std::size_t run_size = 1u << 20;
  std::vector<std::string> runs;
  for (auto& script : m_scripts) {
    // A script is never split: one above the run size gets a run to itself.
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
  // Adding the same plugin and operation again replaces the earlier handler.
  m_ops[{std::move(plugin), std::move(op)}] = std::move(fn);
}

void PluginTable::add_sync(std::string plugin, std::string op, std::function<lib::Reply(const PluginCall&)> fn) {
  add(std::move(plugin), std::move(op), [fn = std::move(fn)](PluginCall call) { call.resolve(fn(call)); });
}

void PluginTable::call(const std::string& plugin, const std::string& op, PluginCall call) const {
  if (m_permission) {
    // Asked before the lookup, so a refused caller does not learn whether the operation exists.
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
  // Copied first because call is moved into the handler, and a handler that throws must still be
  // answered.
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
    // The ready message is answered before the callback runs.
    resolve(lib::ok_null());
    on_ready();
  }
}

}  // namespace desktop
