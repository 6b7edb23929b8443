#include "src/sftp/commands.hpp"

#include "src/hoststore/args.hpp"
#include "src/sftp/delete.hpp"
#include "src/sftp/download.hpp"
#include "src/sftp/listing.hpp"
#include "src/sftp/registry.hpp"
#include "src/sftp/remote.hpp"
#include "src/sftp/upload.hpp"

namespace sftp {

namespace {

// Runs `work` as the tab's one remote operation: the session, then the tab's lock in the order asked. Waiting
// for the lock and for the server's replies goes through `blocking`, so a queue of operations behind a long
// transfer never holds the workers that every other command needs. An operation that finds the session gone
// (the server or the network went away) fails the tab as well as itself.
template <class F>
lib::Reply remote_operation(lib::Call& call, const RegistryHandle& r, const std::string& id, F work) {
  return call.blocking([&]() -> lib::Reply {
    auto live = live_session(r, id);
    if (!live) return lib::reject(live.error());
    std::unique_lock lock(*live->lock);
    auto reply = work(*live->handle->client);
    lock.unlock();
    if (live->handle->client->ended()) session_lost(r, id, live->handle);
    return reply;
  });
}

lib::Reply done(const std::expected<void, lib::CommandError>& outcome) {
  if (!outcome) return lib::reject(outcome.error());
  return lib::ok_null();
}

// A transfer: cleared cancel flag, the job, then the closing null progress.
template <class F>
lib::Reply transfer(lib::Call& call, const RegistryHandle& r, const std::string& id, const char* title, F job) {
  return remote_operation(call, r, id, [&](Client& client) {
    ProgressReporter reporter(r, id, title, reset_cancel(r, id));
    auto outcome = job(reporter, client);
    reporter.finished();
    return done(outcome);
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
    auto path = call.arg<std::string>("path");
    return remote_operation(call, registry->handle(), id, [&](Client& client) -> lib::Reply {
      auto listing = remote_list(client, path);
      if (!listing) return lib::reject(listing.error());
      return lib::Reply(serialize_listing(*listing));
    });
  });
  table.set("sftp_mkdir", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto path = call.arg<std::string>("path");
    return remote_operation(call, registry->handle(), id,
                            [&](Client& client) { return done(remote_mkdir(client, path)); });
  });
  table.set("sftp_rename", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto from = call.arg<std::string>("from");
    auto to = call.arg<std::string>("to");
    return remote_operation(call, registry->handle(), id,
                            [&](Client& client) { return done(remote_rename(client, from, to)); });
  });
  table.set("sftp_delete", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto items = call.arg<std::vector<std::pair<std::string, bool>>>("items");
    auto r = registry->handle();
    return remote_operation(call, r, id, [&](Client& client) {
      auto flag = reset_cancel(r, id);
      return done(remove_items(*flag, client, items));
    });
  });
  table.set("sftp_upload", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto paths = call.arg<std::vector<std::string>>("paths");
    auto into = call.arg<std::string>("into");
    return transfer(call, registry->handle(), id, "Upload", [&](ProgressReporter& reporter, Client& client) {
      return upload(reporter, client, paths, into);
    });
  });
  table.set("sftp_download", [](lib::Call& call) -> lib::Reply {
    auto registry = call.state<SftpRegistry>("sftps");
    auto id = call.arg<std::string>("id");
    auto items = call.arg<std::vector<std::pair<std::string, bool>>>("items");
    auto into = call.arg<std::string>("into");
    return transfer(call, registry->handle(), id, "Download", [&](ProgressReporter& reporter, Client& client) {
      return download(reporter, client, items, into);
    });
  });

  table.set("local_home", [](lib::Call&) -> lib::Reply { return lib::ok(local_home()); });
  table.set("local_parent", [](lib::Call& call) -> lib::Reply {
    auto parent = local_parent(call.arg<std::string>("path"));
    if (!parent) return lib::ok_null();
    return lib::ok(*parent);
  });
  table.set("remote_parent", [](lib::Call& call) -> lib::Reply {
    return lib::ok(remote_parent(call.arg<std::string>("path")));
  });
  table.set("local_list", [](lib::Call& call) -> lib::Reply {
    auto listing = local_list(call.arg<std::string>("path"));
    if (!listing) return lib::reject(listing.error());
    return lib::Reply(serialize_listing(*listing));
  });
  table.set("local_mkdir", [](lib::Call& call) -> lib::Reply {
    return done(local_mkdir(call.arg<std::string>("path")));
  });
  table.set("read_text_file", [](lib::Call& call) -> lib::Reply {
    auto text = read_text_file(call.arg<std::string>("path"));
    if (!text) return lib::reject(text.error());
    return lib::ok(*text);
  });
}

}  // namespace sftp
