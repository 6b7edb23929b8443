/*
 * Binds command names to handlers for terminal tabs and snippets, and keeps the cached snippet
 * list in step with the hosts folder. Terminal handlers unpack their arguments and pass them to
 * the session registry; the listing and the snapshot return data, the others null. Snippet saves
 * and deletes work on the folder's files, then reload the whole list, cache it and emit
 * "snippets-changed". The poll step compares a fresh load with that same cache, so a change
 * already announced by a command isn't announced again.
 */
#include "src/sessions/commands.hpp"

#include "src/hoststore/args.hpp"
#include "src/hoststore/store.hpp"
#include "src/platform/trash.hpp"
#include "src/sessions/registry.hpp"
#include "src/sessions/session.hpp"
#include "src/sessions/snippet_commands.hpp"

namespace lib {

JsonText serialize_snippet(const snippets::Snippet& snippet) { return {snippets::snippet_compact_text(snippet)}; }

// The cache is updated before the event goes out, so a poll that runs next finds its own load
// equal and stays silent. The lock covers only the assignment, not the emit.
void emit_snippets_changed(AppHandle& app, sessions::SnippetCache& cache, const std::vector<snippets::Snippet>& list) {
  {
    std::lock_guard lock(cache.mutex);
    cache.list = list;
  }
  app.emit("snippets-changed", JsonText{snippets::snippets_compact_text(list)});
}

}  // namespace lib

namespace sessions {

// Files are read before the lock is taken, so a slow folder doesn't hold up other users of the
// cache. No folder counts as an empty list: if three snippets were cached and the folder setting
// goes away, an empty list is emitted once, and later polls find nothing new.
void poll_snippets(lib::AppHandle& app, SnippetCache& cache, const std::optional<std::filesystem::path>& folder) {
  auto list = folder ? snippets::load_snippets(*folder) : std::vector<snippets::Snippet>{};
  {
    std::lock_guard lock(cache.mutex);
    if (cache.list == list) return;
  }
  lib::emit_snippets_changed(app, cache, list);
}

namespace {

lib::Reply snippet_list_reply(const std::vector<snippets::Snippet>& list) {
  return lib::Reply(lib::JsonText{snippets::snippets_compact_text(list)});
}

void register_terminal_commands(lib::CommandTable& table) {
  table.set("terminal_connect", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    auto id = call.arg<std::string>("id");
    auto connection = lib::connection_arg(call);
    auto cols = call.arg<std::uint32_t>("cols");
    auto rows = call.arg<std::uint32_t>("rows");
    auto startup = call.arg<std::optional<std::string>>("startup");
    // The null reply says nothing about how the connection went; the tab's state travels in
    // "terminal-state" events and in terminal_snapshot.
    start_session(*registry, id, std::move(connection), cols, rows, std::move(startup));
    return lib::ok_null();
  });
  table.set("terminal_run_script", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    auto ids = call.arg<std::vector<std::string>>("ids");
    auto script = call.arg<std::string>("script");
    // The keystrokes are built anew for each tab because send_input consumes its string. Every tab
    // gets the whole script, so "ls\npwd" arrives as "ls\rpwd\r"; a tab without a session task is
    // passed over and the rest still receive it.
    for (const auto& id : ids) send_input(*registry, id, script_keystrokes(script));
    return lib::ok_null();
  });
  table.set("terminal_list", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    return lib::ok(list_connected(registry->handle()));
  });
  table.set("terminal_write", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    auto id = call.arg<std::string>("id");
    auto data = call.arg<std::string>("data");
    // The bytes go out as they came: unlike terminal_run_script, line ends aren't converted and no
    // final CR is added.
    send_input(*registry, id, std::move(data));
    return lib::ok_null();
  });
  table.set("terminal_resize", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    auto id = call.arg<std::string>("id");
    auto cols = call.arg<std::uint32_t>("cols");
    auto rows = call.arg<std::uint32_t>("rows");
    // A resize goes through the same queue as typed data, so the session task meets it after the
    // input queued before it.
    send_resize(registry->handle(), id, cols, rows);
    return lib::ok_null();
  });
  table.set("terminal_disconnect", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    // Ends the session but keeps the tab's slot, so its screen can still be fetched with
    // terminal_snapshot; terminal_close removes the slot as well.
    request_close(registry->handle(), call.arg<std::string>("id"));
    return lib::ok_null();
  });
  table.set("terminal_close", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    close_tab(registry->handle(), call.arg<std::string>("id"));
    return lib::ok_null();
  });
  table.set("terminal_snapshot", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    return lib::ok(snapshot(registry->handle(), call.arg<std::string>("id")));
  });
  table.set("prompt_answer", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<TerminalRegistry>("sessions");
    auto prompt_id = call.arg<std::string>("promptId");
    // No answers at all means the prompt was cancelled, while an empty list is still passed on as
    // an answer.
    auto answers = call.arg<std::optional<std::vector<std::string>>>("answers");
    deliver_answer(registry->handle(), prompt_id, std::move(answers));
    return lib::ok_null();
  });
}

void register_snippet_commands(lib::CommandTable& table) {
  table.set("snippets_list", [](lib::Call& call) -> lib::Reply {
    auto store = call.state<hoststore::Store>("store");
    auto cache = call.state<SnippetCache>("cache");
    auto folder = lib::hosts_folder(*store);
    // Reads the folder rather than the cache, then fills the cache without an event, since the
    // caller gets the list in the reply.
    auto list = folder ? snippets::load_snippets(*folder) : std::vector<snippets::Snippet>{};
    {
      std::lock_guard lock(cache->mutex);
      cache->list = list;
    }
    return snippet_list_reply(list);
  });
  table.set("snippets_save", [](lib::Call& call) -> lib::Reply {
    auto store = call.state<hoststore::Store>("store");
    auto cache = call.state<SnippetCache>("cache");
    // Checked before the folder is looked up, so a malformed snippet is thrown as an invalid
    // argument and touches no file. Later failures come back as rejected replies instead.
    auto snippet = snippets::snippet_from_json(call.arg<nlohmann::json>("snippet"));
    if (!snippet) throw call.invalid("snippet", snippet.error());
    auto folder = lib::known_hosts_folder(*store);
    if (!folder) return lib::reject({hoststore::missing_hosts_folder_key});
    // The save and the reload below both go through this one opened folder, not through a second
    // lookup of its path.
    auto opened = lib::open_hosts_folder(*folder);
    if (!opened) return lib::reject(opened.error());
    auto saved = snippets::save_snippet(opened->fd(), std::move(*snippet));
    if (!saved) return lib::reject({hoststore::save_failed_key, saved.error()});
    // Reloading, rather than patching the cached list, leaves in the cache what the next poll
    // would load itself.
    lib::emit_snippets_changed(call.app(), *cache, snippets::load_snippets(opened->via()));
    return lib::Reply(lib::serialize_snippet(*saved));
  });
  table.set("snippets_delete", [](lib::Call& call) -> lib::Reply {
    auto store = call.state<hoststore::Store>("store");
    auto cache = call.state<SnippetCache>("cache");
    auto id_text = call.arg<std::string>("id");
    auto folder = lib::known_hosts_folder(*store);
    if (!folder) return lib::reject({hoststore::missing_hosts_folder_key});
    auto opened = lib::open_hosts_folder(*folder);
    if (!opened) return lib::reject(opened.error());
    // Keeps the first failure only; the loop goes on, so one file that can't be moved doesn't keep
    // the others.
    std::optional<lib::CommandError> failure;
    // An id that doesn't parse moves nothing: the list is still reloaded and the reply is null.
    if (auto id = archive::Uuid::parse(id_text)) {
      // The snippet's own file and any copy of it that a synchronisation client made, so that it really goes.
      auto paths = snippets::snippet_files_of(opened->via(), *id);
      auto own = snippets::snippet_path(opened->via(), *id);
      // Makes sure the snippet's own file is tried even when the search didn't return it, without
      // trying it twice.
      if (std::ranges::find(paths, own) == paths.end()) paths.push_back(own);
      for (const auto& path : paths) {
        // The trash takes the file by its own path, while that still leads into the folder opened.
        auto own_path = opened->own_path(path.filename());
        if (!own_path) continue;
        auto moved = platform::move_to_trash(*own_path);
        if (!moved && !failure)
          failure = lib::CommandError{"Impossibile eliminare %@", own_path->string(), moved.error()};
      }
    }
    // Emitted before a failure is reported, because some of the files may already be gone.
    lib::emit_snippets_changed(call.app(), *cache, snippets::load_snippets(opened->via()));
    if (failure) return lib::reject(*failure);
    return lib::ok_null();
  });
}

}  // namespace

// The handlers capture nothing and look up their state by name on each call, so registering needs
// no registry, store or cache at hand.
void register_commands(lib::CommandTable& table) {
  register_terminal_commands(table);
  register_snippet_commands(table);
  // The store poll's last step: snippets that another computer added, changed or removed.
  hoststore::set_poll_step(hoststore::PollStage::snippets, [](lib::Call& call) {
    auto store = call.state<hoststore::Store>("store");
    auto cache = call.state<SnippetCache>("cache");
    poll_snippets(call.app(), *cache, lib::hosts_folder(*store));
  });
}

}  // namespace sessions
