#pragma once
// The page <-> back end bridge, without GTK: the envelopes a page posts to the "ortivane" message handler,
// the reply text, the script that delivers an event, the per-window queue of events that wait for the page,
// and the table of framework facility operations ("window", "event", later "dialog", "updater", "process").
//
// A page posts {kind: "invoke", cmd, args} (a command), {kind: "plugin", plugin, op, args} (a facility
// operation) or {kind: "ready"} (its bridge exists: queued events may flow). Each post is answered with a JSON
// text {"ok": RESULT} or {"err": REJECTION}. Events reach a page as window.__ortivane.dispatch(NAME, PAYLOAD).
//
// Large payloads (a whole host store) are numbered, and the page keeps the last one it was sent with its text:
// an event goes as window.__ortivane.dispatchText(NAME, TEXT, N), or, when the page holds a payload that differs
// from it in little, as pieces of that one, window.__ortivane.dispatchDelta(NAME, BASE, PIECES, N); a large
// answer to a command posted with "eventAnswers": true goes as {"number": N, "ok": RESULT}. A command whose
// result is exactly the payload the page holds last is answered {"okEvent": N}: the page takes the payload it
// already has. In the other direction a page may send a large argument as pieces of the payload it holds
// ("deltas": {NAME: {"base": N, "pieces": [...]}}); the program rebuilds the very text the page would have
// sent, or, when it no longer knows that payload, answers {"resend": true} and the page sends the whole text.
// Pieces are [FROM, TO] (a slice of the base, in UTF-16 code units as the page counts) or a text.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/lib/invoke.hpp"

namespace desktop {

struct InvokeMessage {
  std::string cmd;
  nlohmann::json args;  // an empty object when the page sent none
};

struct PluginMessage {
  std::string plugin;
  std::string op;
  nlohmann::json args;  // an empty object when the page sent none
};

struct ReadyMessage {};

using Message = std::variant<InvokeMessage, PluginMessage, ReadyMessage>;

// Reads one posted envelope (its arguments are moved out); the error is the text the page receives as the
// rejection.
std::expected<Message, std::string> parse_message(nlohmann::json message);

// A large command envelope read without building the JSON library's tree of its large arguments: the envelope
// with those arguments left out, and their texts (arguments of at least `large` bytes). None when the text is
// not such an envelope or holds anything the library reads otherwise (a repeated key among them): the caller
// then reads the whole text with the library, as before.
struct SplitMessage {
  nlohmann::json message;
  lib::ArgTexts texts;
};
std::optional<SplitMessage> split_message(std::string_view text, std::size_t large);
inline constexpr std::size_t text_argument_size = 64u << 10;

// The reply to one post: {"ok": RESULT} or {"err": REJECTION}.
std::string reply_text(const lib::Reply& reply);

// The script that hands one event to a page's bridge. `payload` is JSON text; a `number` names a payload the
// page keeps (see above); a `tally` goes beside the payload (see lib::AppHandle::emit_latest).
std::string event_script(std::string_view event, const lib::JsonText& payload, std::uint64_t number = 0,
                         std::optional<std::uint64_t> tally = std::nullopt);

// Payloads from this size on are numbered and kept: below it, sending the text again costs nothing worth saving.
inline constexpr std::size_t shared_payload_size = 64u << 10;

// A numbered payload a page was sent.
struct SharedPayload {
  std::uint64_t number = 0;
  std::shared_ptr<const std::string> text;  // valid UTF-8, so the page holds exactly these characters
};

// The numbered payloads of one window's page: the page keeps the last, and may have posted a message based on
// one that the program has replaced since; a few are kept for that.
class HeldPayloads {
 public:
  void keep(SharedPayload payload);
  const SharedPayload* last() const { return m_payloads.empty() ? nullptr : &m_payloads.back(); }
  const SharedPayload* find(std::uint64_t number) const;
  void clear() { m_payloads.clear(); }

 private:
  static constexpr std::size_t kept = 3;
  std::deque<SharedPayload> m_payloads;
};

// Positions in a UTF-8 text counted the other way: given in UTF-16 code units (`from_units`, as the page's
// strings count) answers bytes, else given in bytes answers code units. Positions ascend. None when the text is
// not valid UTF-8 up to the last position, or a position falls inside a character or past the end.
std::optional<std::vector<std::size_t>> text_positions(std::string_view text, std::vector<std::size_t> at,
                                                       bool from_units);

// The script that hands a numbered payload to a page as pieces of the payload it holds (`base`); none when the
// pieces would not be much shorter than the whole text.
std::optional<std::string> event_delta_script(std::string_view event, const SharedPayload& base,
                                              const SharedPayload& next);

// Replaces the envelope's "deltas" by the argument texts they rebuild, from the payloads the page holds:
// arguments of `large` bytes or more go to `texts` (as a whole envelope's would), smaller ones into "args".
// False when the page must send the whole text instead (a payload not held any more, pieces that do not fit
// it, an argument given twice, not a command).
bool apply_deltas(nlohmann::json& message, lib::ArgTexts& texts, const HeldPayloads& held, std::size_t large);

// The reply to a command. `held` (the caller's page takes numbered payloads, and is ready) makes a result equal
// to the payload it holds last {"okEvent": N}, and numbers a large result with the next of `numbers` and keeps
// it; otherwise reply_text.
std::string answer_text(const lib::Reply& reply, HeldPayloads* held, std::atomic<std::uint64_t>& numbers);

// The answer that asks the page to post the whole text of a message whose pieces could not be rebuilt.
inline constexpr std::string_view resend_text = R"({"resend":true})";

// True only for pages served from the application's own assets (app://main/...): nothing else may call.
bool is_app_page(std::string_view uri);

// Events for one window. Until its page reports ready (and again after every new load until it reports ready
// once more) events wait here, because the page's bridge does not exist yet and an event sent then is lost.
// The queue keeps at most `limit` bytes of scripts, dropping the oldest beyond that so that a page that never
// becomes ready cannot grow the process without bound. Main thread only.
class EventQueue {
 public:
  explicit EventQueue(std::size_t limit = 64u << 20) : m_limit(limit) {}

  // Returns true when the page is ready and the script should be run at once; otherwise keeps it.
  bool push(std::string script);
  // The page is ready: returns the queued scripts joined into as few runs as possible, oldest first.
  std::vector<std::string> set_ready();
  // A new page load began: hold events again until the page reports ready.
  void reset() { m_ready = false; }
  bool ready() const { return m_ready; }
  std::size_t queued() const { return m_scripts.size(); }

 private:
  std::size_t m_limit;
  std::size_t m_bytes = 0;
  bool m_ready = false;
  std::deque<std::string> m_scripts;
};

// Events sent from any thread on their way to the main thread, which takes all that wait in one pass: a burst
// (thousands of transfer updates a second) costs one wake-up of the main loop and one script run per window
// instead of one of each per event. An update that a later one may replace (it has a key) asks to be taken only
// a little later, so a flood of them wakes the main thread a few times a frame, not once per update, and the
// updates between are replaced before they cross to a page; any other event asks at once and takes them along.
// Thread-safe.
class EventInbox {
 public:
  struct Item {
    std::optional<std::string> window;  // none: every window
    std::string script;                 // for a numbered payload, its whole script once a window needed it
    std::string event;                  // the event's name, for a numbered payload
    SharedPayload shared;               // numbered when the payload is large enough to be kept by the page
    std::string key;                    // not empty: a later event with this key replaces it on the way
  };
  enum class Ask { none, now, soon };
  // Keeps an event and says whether the main thread must now be asked to take the events, at once or a little
  // later (none: it was asked already).
  Ask add(std::optional<std::string> window, std::string script, SharedPayload shared = {}, std::string event = {},
          std::string key = {});
  // Every event kept, oldest first; the next `add` asks the main thread again.
  std::vector<Item> take();

 private:
  std::mutex m_mutex;
  std::vector<Item> m_items;
  Ask m_asked = Ask::none;
};

// One event's script on its way to a page, with its key (see EventInbox::Item).
struct PageEvent {
  std::string key;
  std::string script;
};

// The scripts as one run, in order.
std::string joined(const std::vector<PageEvent>& events);

// The scripts of `items` meant for `window`, in order; of those with the same key only the last. With `held` (the
// page is ready and takes what is sent now) a numbered payload goes as pieces of the one the page holds when that
// is shorter, and `held` then records it; without, every payload goes whole.
std::vector<PageEvent> events_for(std::vector<EventInbox::Item>& items, std::string_view window,
                                  HeldPayloads* held = nullptr);

// Paces the events of one ready page. Each event costs a script run with a round trip into the page's
// process; a flood (thousands of small transfer updates a second) spent more on those runs than on the work.
// The first few runs of an interval go at once, so echoes and lone events keep their latency; further events
// in that interval are held and go together as one run when it has passed. Main thread only.
class EventPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit EventPacer(Clock::duration interval = std::chrono::milliseconds(16), int burst = 4)
      : m_interval(interval), m_burst(burst) {}

  // The run to make now, or nothing when the events are held (then `due()` says when to `take()` the held run).
  // A held event gives way to a later one with its key, which takes its turn at the end.
  std::optional<std::string> offer(std::vector<PageEvent> events, Clock::time_point now);
  // When the held scripts should run; nothing when none are held.
  std::optional<Clock::time_point> due() const;
  // The held scripts as one run, oldest first (empty when none); it counts as the first run of a new interval.
  std::string take(Clock::time_point now);
  // The page is gone or reloading: what is held is for a bridge that no longer exists.
  void reset();

 private:
  Clock::duration m_interval;
  int m_burst;
  Clock::time_point m_start;  // of the current interval
  int m_sent = 0;             // runs in it
  std::vector<PageEvent> m_held;  // a replaced one is left with no script
  std::map<std::string, std::size_t, std::less<>> m_keyed;  // where each key's held event is
};

// One facility operation called by a page. `resolve` answers the page exactly once, from any thread.
struct PluginCall {
  std::string window;  // label of the calling window
  nlohmann::json args;
  std::function<void(lib::Reply)> resolve;
};

using PluginOp = std::function<void(PluginCall)>;

// The framework's facility operations, by facility and operation name: the one place where facilities are
// added. Calls run on the main thread.
class PluginTable {
 public:
  // Decides whether a window may call an operation: none when it may, else the refusal text. Every call
  // passes when no permission is set.
  using Permission = std::function<std::optional<std::string>(std::string_view window, std::string_view plugin,
                                                              std::string_view op)>;

  void add(std::string plugin, std::string op, PluginOp fn);
  // Adds an operation that answers before it returns.
  void add_sync(std::string plugin, std::string op, std::function<lib::Reply(const PluginCall&)> fn);
  void set_permission(Permission permission) { m_permission = std::move(permission); }

  // Runs the operation; one the window may not use, or an unknown facility or operation, is refused with a
  // text naming it (the permission is asked first). An exception escaping the operation rejects with its text.
  void call(const std::string& plugin, const std::string& op, PluginCall call) const;

 private:
  std::map<std::pair<std::string, std::string>, PluginOp, std::less<>> m_ops;
  Permission m_permission;
};

// Routes one posted envelope from the window `window`: a command to the dispatcher, a facility operation to
// the table, ready to `on_ready` (after the reply). Every envelope is answered once through `resolve`; an
// unreadable one is refused with a text. Main thread.
void route_message(lib::Context& context, const PluginTable& plugins, const std::string& window,
                   nlohmann::json message, std::function<void(lib::Reply)> resolve,
                   const std::function<void()>& on_ready, lib::ArgTexts texts = {});

}  // namespace desktop
