#include "src/sftp/commands.hpp"

#include "src/hoststore/args.hpp"
#include "src/sftp/delete.hpp"
#include "src/sftp/download.hpp"
#include "src/sftp/listing.hpp"
#include "src/sftp/name_text.hpp"
#include "src/sftp/registry.hpp"
#include "src/sftp/remote.hpp"
#include "src/sftp/transfer.hpp"
#include "src/sftp/upload.hpp"

namespace sftp {

namespace {

// Paths and names cross to and from the page in their text form (names that are not UTF-8 stay exact); the
// work in between sees bytes.
std::string path_arg(lib::Call& call, const char* key) { return name_bytes(call.arg<std::string>(key)); }

std::vector<std::pair<std::string, bool>> items_arg(lib::Call& call) {
  auto items = call.arg<std::vector<std::pair<std::string, bool>>>("items");
  for (auto& item : items) item.first = name_bytes(item.first);
  return items;
}

lib::Reply reject_shown(const lib::CommandError& error) { return lib::reject(shown_error(error)); }

// The failure of a cancelled operation: the cancel, unless the failure says where the user's file is.
lib::CommandError after_cancel(const std::shared_ptr<std::atomic<bool>>& flag, lib::CommandError error) {
  if (flag && flag->load() && !outranks_cancel(error)) return cancelled;
  return error;
}

// The answer to an operation's outcome; the failure of a cancellable one (its cancel flag given) as after_cancel
// says.
lib::Reply done(const std::expected<void, lib::CommandError>& outcome,
                const std::shared_ptr<std::atomic<bool>>& flag = nullptr) {
  if (!outcome) return reject_shown(after_cancel(flag, outcome.error()));
  return lib::ok_null();
}

// Runs `work` as the tab's one remote operation: the session, then the tab's lock in the order asked. Waiting
// for the lock and for the server's replies goes through `blocking`, so a queue of operations behind a long
// transfer never holds the workers that every other command needs. An operation that finds the session gone
// (the server or the network went away) fails the tab as well as itself.
//
// A cancellable operation (a listing and the jobs) clears the tab's cancel flag once it has the lock and ties the
// client's requests to it, so that a cancel ends its waits however silent the server is; whatever failure such
// an abandoned request brings, the operation answers as cancelled (`after_cancel`).
template <class F>
lib::Reply remote_operation(lib::Call& call, const RegistryHandle& r, const std::string& id, bool cancellable, F work) {
  return call.blocking([&]() -> lib::Reply {
    auto live = live_session(r, id);
    if (!live) return reject_shown(live.error());
    auto& client = *live->handle->client;
    std::unique_lock lock(*live->lock);
    std::shared_ptr<std::atomic<bool>> flag;
    if (cancellable) {
      flag = reset_cancel(r, id);
      client.watch_cancel(flag);
    }
    auto reply = work(client, flag);
    if (cancellable) client.watch_cancel(nullptr);
    lock.unlock();
    if (client.ended()) session_lost(r, id, live->handle);
    return reply;
  });
}

// A transfer: the job, then the closing null progress.
template <class F>
lib::Reply transfer(lib::Call& call, const RegistryHandle& r, const std::string& id, const char* title, F job) {
  return remote_operation(call, r, id, true, [&](Client& client, const std::shared_ptr<std::atomic<bool>>& flag) {
    ProgressReporter reporter(r, id, title, flag);
    auto outcome = job(reporter, client);
    reporter.finished();
    return done(outcome, flag);
  });
}

}  // namespace

void register_commands(lib::CommandTable& table) {
  table.set("sftp_connect", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto connection = lib::connection_arg(call);
    connect(registry->handle(), id, std::move(connection));
    return lib::ok_null();
  });
  table.set("sftp_snapshot", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    return lib::ok(snapshot(registry->handle(), call.arg<std::string>("id")));
  });
  table.set("sftp_disconnect", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    teardown(registry->handle(), call.arg<std::string>("id"));
    return lib::ok_null();
  });
  table.set("sftp_close", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    close_tab(registry->handle(), call.arg<std::string>("id"));
    return lib::ok_null();
  });
  table.set("sftp_cancel", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    cancel(registry->handle(), call.arg<std::string>("id"));
    return lib::ok_null();
  });
  table.set("sftp_answer", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto prompt_id = call.arg<std::string>("promptId");
    auto answers = call.arg<std::optional<std::vector<std::string>>>("answers");
    deliver_answer(registry->handle(), prompt_id, std::move(answers));
    return lib::ok_null();
  });
  table.set("sftp_list", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto path = path_arg(call, "path");
    return remote_operation(call, registry->handle(), id, true, [&](Client& client, const auto& flag) -> lib::Reply {
      auto listing = remote_list(client, path);
      if (!listing) return reject_shown(after_cancel(flag, std::move(listing.error())));
      return lib::Reply(serialize_listing(*listing));
    });
  });
  table.set("sftp_mkdir", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto path = path_arg(call, "path");
    return remote_operation(call, registry->handle(), id, false,
                            [&](Client& client, const auto&) { return done(remote_mkdir(client, path)); });
  });
  table.set("sftp_rename", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto from = path_arg(call, "from");
    auto to = path_arg(call, "to");
    return remote_operation(call, registry->handle(), id, false,
                            [&](Client& client, const auto&) { return done(remote_rename(client, from, to)); });
  });
  table.set("sftp_delete", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto items = items_arg(call);
    return remote_operation(call, registry->handle(), id, true, [&](Client& client, const auto& flag) {
      return done(remove_items(*flag, client, items), flag);
    });
  });
  table.set("sftp_upload", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto paths = call.arg<std::vector<std::string>>("paths");
    for (auto& p : paths) p = name_bytes(p);
    auto into = path_arg(call, "into");
    return transfer(call, registry->handle(), id, "Upload", [&](ProgressReporter& reporter, Client& client) {
      return upload(reporter, client, paths, into);
    });
  });
  table.set("sftp_download", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto items = items_arg(call);
    auto into = path_arg(call, "into");
    return transfer(call, registry->handle(), id, "Download", [&](ProgressReporter& reporter, Client& client) {
      return download(reporter, client, items, into);
    });
  });

  // Local names take the same text form as remote ones: a downloaded name that is not UTF-8 lists the same way.
  table.set("local_home", [](lib::Call&) -> lib::Reply { return lib::ok(name_text(local_home())); });
  table.set("local_parent", [](lib::Call& call) -> lib::Reply {
    auto parent = local_parent(path_arg(call, "path"));
    if (!parent) return lib::ok_null();
    return lib::ok(name_text(*parent));
  });
  table.set("remote_parent", [](lib::Call& call) -> lib::Reply {
    return lib::ok(name_text(remote_parent(path_arg(call, "path"))));
  });
  table.set("local_list", [](lib::Call& call) -> lib::Reply {
    auto listing = local_list(path_arg(call, "path"));
    if (!listing) return reject_shown(listing.error());
    return lib::Reply(serialize_listing(*listing));
  });
  table.set("local_mkdir", [](lib::Call& call) -> lib::Reply { return done(local_mkdir(path_arg(call, "path"))); });
  table.set("read_text_file", [](lib::Call& call) -> lib::Reply {
    auto text = read_text_file(path_arg(call, "path"));
    if (!text) return reject_shown(text.error());
    return lib::ok(*text);
  });
}

}  // namespace sftp
