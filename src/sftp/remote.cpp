#include "src/sftp/remote.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "src/sftp/pipeline.hpp"

namespace sftp {

lib::CommandError status_error(const char* key, const std::string& path, const Error& error) {
  std::string reason;
  if (error.kind == Error::Kind::status) {
    switch (error.code) {
      case fx_no_such_file: reason = "non esiste"; break;
      case fx_permission_denied: reason = "permesso negato"; break;
      case fx_failure: reason = "operazione fallita"; break;
      case fx_op_unsupported: reason = "operazione non supportata"; break;
      default: reason = "errore SFTP " + std::to_string(error.code);
    }
  } else {
    reason = error_text(error);
  }
  return {key, path, reason};
}

std::string child_path(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool safe_local_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

namespace {

// A name a server may list inside a folder: anything else is not an entry of that folder and is never joined
// to its path (an entry "" would name the folder itself).
bool remote_child_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

lib::CommandError io_error(const char* key, const std::string& path, int error) {
  return {key, path, os_error_text(error)};
}

const lib::CommandError cancelled{"Operazione annullata."};

std::string random_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out;
  auto v = generator();
  for (int i = 0; i < 12; ++i, v >>= 4) out += digits[v & 15];
  return out;
}

// The temporary name beside a target: hidden, and marked as ours.
std::string temp_name(const std::string& name) { return "." + name + ".ortivane-" + random_suffix() + ".part"; }

}  // namespace

std::expected<std::vector<DirEntry>, lib::CommandError> read_remote_dir(Client& client, const std::string& path) {
  auto fail = [&](const Error& e) { return std::unexpected(status_error("Impossibile aprire %@", path, e)); };
  auto handle = client.opendir(path);
  if (!handle) return fail(handle.error());
  std::vector<Name> names;
  for (;;) {
    auto batch = client.readdir(*handle);
    if (!batch) {
      client.release_handle(*handle);
      return fail(batch.error());
    }
    if (batch->empty()) break;
    for (auto& n : *batch) names.push_back(std::move(n));
  }
  if (auto closed = client.close_handle(*handle); !closed) return fail(closed.error());

  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    if (n.name == "." || n.name == "..") continue;
    DirEntry e;
    e.isLink = n.attrs.is_link();
    if (e.isLink) {
      auto target = client.stat(child_path(path, n.name));
      e.isDir = target && target->is_dir();
    } else {
      e.isDir = n.attrs.is_dir();
      e.special = !e.isDir && !n.attrs.is_plain_file();
    }
    e.size = n.attrs.size.value_or(0);
    if (n.attrs.mtime) e.modified = *n.attrs.mtime;
    e.name = std::move(n.name);
    entries.push_back(std::move(e));
  }
  sort_entries(entries);
  return entries;
}

std::expected<DirListing, lib::CommandError> remote_list(Client& client, const std::string& path) {
  auto canonical = client.realpath(path);
  if (!canonical) return std::unexpected(status_error("Percorso non risolvibile %@", path, canonical.error()));
  auto entries = read_remote_dir(client, *canonical);
  if (!entries) return std::unexpected(entries.error());
  return DirListing{*canonical, std::move(*entries)};
}

std::expected<void, lib::CommandError> remote_mkdir(Client& client, const std::string& path) {
  if (auto made = client.mkdir(path); !made)
    return std::unexpected(status_error("Impossibile creare la cartella %@", path, made.error()));
  return {};
}

std::expected<void, lib::CommandError> remote_rename(Client& client, const std::string& from, const std::string& to) {
  if (client.stat(to)) return std::unexpected(lib::CommandError{"Impossibile rinominare in %@", to, "esiste gia'"});
  if (auto renamed = client.rename(from, to); !renamed)
    return std::unexpected(status_error("Impossibile rinominare in %@", to, renamed.error()));
  return {};
}

// ---- progress

ProgressReporter::ProgressReporter(RegistryHandle r, std::string id, std::string title,
                                   std::shared_ptr<std::atomic<bool>> cancel)
    : m_r(std::move(r)),
      m_id(std::move(id)),
      m_title(std::move(title)),
      m_cancel(std::move(cancel)),
      m_last(std::chrono::steady_clock::now()) {}

void ProgressReporter::report(const std::string& file, std::uint64_t done, std::uint64_t total, bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_last < progress_interval) return;
  m_last = now;
  m_r->sink->emit("sftp-progress",
                  {{"id", m_id}, {"progress", {{"title", m_title}, {"file", file}, {"done", done}, {"total", total}}}});
}

void ProgressReporter::finished() { m_r->sink->emit("sftp-progress", {{"id", m_id}, {"progress", nullptr}}); }

namespace {

using Outcome = std::expected<void, lib::CommandError>;

// Bytes per local read of an upload: one write request's worth.
std::size_t upload_chunk(const Client& client) { return client.write_size(); }

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- upload

struct Upload {
  ProgressReporter& reporter;
  Client& client;
  std::set<std::pair<dev_t, ino_t>> folders;  // entered once each: a link back up cannot loop

  Outcome item(const std::string& local, const std::string& remote_folder, const std::string& name);
  Outcome folder(const std::string& local, const std::string& remote);
  Outcome file(const std::string& local, const std::string& remote_folder, const std::string& name,
               std::uint64_t total);
};

Outcome Upload::item(const std::string& local, const std::string& remote_folder, const std::string& name) {
  if (reporter.cancelled()) return std::unexpected(cancelled);
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::string remote = child_path(remote_folder, name);
  if (S_ISDIR(st.st_mode)) {
    if (!folders.insert({st.st_dev, st.st_ino}).second) return {};
    return folder(local, remote);
  }
  // Pipes, sockets and devices have no content to copy (and opening a pipe would wait for a writer).
  if (!S_ISREG(st.st_mode)) return {};
  return file(local, remote_folder, name, static_cast<std::uint64_t>(st.st_size));
}

Outcome Upload::folder(const std::string& local, const std::string& remote) {
  if (auto made = client.mkdir(remote); !made) {
    auto existing = client.stat(remote);
    if (!existing || !existing->is_dir())
      return std::unexpected(status_error("Impossibile creare %@", remote, made.error()));
  }
  std::unique_ptr<DIR, CloseDir> dir(::opendir(local.c_str()));
  if (!dir) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir.get());
    if (!d) {
      // A scan that stops part-way is not a complete copy.
      if (errno != 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    std::string child = local.ends_with('/') ? local + name : local + "/" + name;
    if (auto done = item(child, remote, name); !done) return done;
  }
  return {};
}

Outcome Upload::file(const std::string& local, const std::string& remote_folder, const std::string& name,
                     std::uint64_t total) {
  std::string target = child_path(remote_folder, name);
  int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error("Impossibile aprire %@", local, errno));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });

  // The earlier remote file stays whole until the new one is complete.
  std::string temp = child_path(remote_folder, temp_name(name));
  auto handle = client.open(temp, fxf_write | fxf_creat | fxf_trunc | fxf_excl);
  if (!handle) return std::unexpected(status_error("Impossibile creare %@", target, handle.error()));
  std::uint64_t done = 0;
  auto abandon = [&](lib::CommandError error) -> Outcome {
    client.release_handle(*handle);
    client.send(fxp_remove, Writer().str(temp), [](Result<Reply>) {});
    return std::unexpected(std::move(error));
  };
  reporter.report(name, 0, total, true);
  {
    FileWriter writer(client, *handle);
    std::string buffer(upload_chunk(client), '\0');
    for (;;) {
      if (reporter.cancelled()) {
        (void)writer.finish();
        return abandon(cancelled);
      }
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        (void)writer.finish();
        return abandon(io_error("Lettura di %@ fallita", local, error));
      }
      if (n == 0) break;
      if (auto sent = writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !sent) {
        (void)writer.finish();
        return abandon({"Scrittura di %@ fallita", name, error_text(sent.error())});
      }
      done += static_cast<std::uint64_t>(n);
      reporter.report(name, done, total, false);
    }
    if (auto finished = writer.finish(); !finished)
      return abandon({"Scrittura di %@ fallita", name, error_text(finished.error())});
  }
  if (auto closed = client.close_handle(*handle); !closed) {
    client.send(fxp_remove, Writer().str(temp), [](Result<Reply>) {});
    return std::unexpected(lib::CommandError{"Scrittura di %@ fallita", name, error_text(closed.error())});
  }
  auto replaced = client.posix_rename(temp, target);
  if (!replaced && replaced.error().is_status(fx_op_unsupported)) {
    (void)client.remove(target);  // plain rename refuses an existing target
    replaced = client.rename(temp, target);
  }
  if (!replaced) {
    client.send(fxp_remove, Writer().str(temp), [](Result<Reply>) {});
    return std::unexpected(status_error("Impossibile creare %@", target, replaced.error()));
  }
  reporter.report(name, done, total, true);
  return {};
}

// The final component of a local path: separators at the end and "." components do not count.
std::string local_name(const std::string& path) {
  std::filesystem::path p(path);
  std::string name;
  for (const auto& part : p) {
    auto s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    name = s;
  }
  if (name == "..") return "";
  return name;
}

// ---- download

std::string local_target(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.ends_with('/')) return folder + name;
  return folder + "/" + name;
}

struct Download {
  ProgressReporter& reporter;
  Client& client;
  std::set<std::string> folders;  // canonical remote folders entered: a link back up cannot loop

  Outcome item(const std::string& remote, const std::string& local, bool is_dir);
  Outcome file(const std::string& remote, const std::string& local);
};

Outcome Download::item(const std::string& remote, const std::string& local, bool is_dir) {
  if (reporter.cancelled()) return std::unexpected(cancelled);
  if (!is_dir) return file(remote, local);
  if (auto canonical = client.realpath(remote); canonical && !folders.insert(*canonical).second) return {};
  std::error_code ec;
  std::filesystem::create_directories(local, ec);
  if (ec || !std::filesystem::is_directory(local, ec))
    return std::unexpected(io_error("Impossibile creare %@", local, ec ? ec.value() : ENOTDIR));
  auto entries = read_remote_dir(client, remote);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (!safe_local_name(e.name))
      return std::unexpected(lib::CommandError{"Impossibile creare %@", local_target(local, e.name)});
    // Sockets, devices and pipes hold nothing to copy.
    if (!e.isDir && !e.isLink && e.special) continue;
    if (auto done = item(child_path(remote, e.name), local_target(local, e.name), e.isDir); !done) return done;
  }
  return {};
}

Outcome Download::file(const std::string& remote, const std::string& local) {
  std::string name = last_component(remote);
  auto attrs = client.stat(remote);
  std::uint64_t total = attrs && attrs->size ? *attrs->size : 0;
  auto handle = client.open(remote, fxf_read);
  if (!handle) return std::unexpected(status_error("Impossibile aprire %@", remote, handle.error()));

  // The user's earlier copy stays whole until the new one is complete.
  auto slash = local.rfind('/');
  std::string folder = slash == std::string::npos ? "" : local.substr(0, slash + 1);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder + temp_name(last_component(local));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int error = errno;
    client.release_handle(*handle);
    return std::unexpected(io_error("Impossibile creare %@", local, error));
  }
  std::uint64_t done = 0;
  auto abandon = [&](lib::CommandError error) -> Outcome {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    reporter.report(name, done, total, true);
    client.release_handle(*handle);
    return std::unexpected(std::move(error));
  };
  reporter.report(name, 0, total, true);
  {
    FileReader reader(client, *handle, total);
    for (;;) {
      if (reporter.cancelled()) return abandon(cancelled);
      auto data = reader.next();
      if (!data) return abandon({"Lettura di %@ fallita", name, error_text(data.error())});
      if (data->empty()) break;
      std::string_view rest(*data);
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return abandon(io_error("Scrittura di %@ fallita", local, errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      done += data->size();
      reporter.report(name, done, total, false);
    }
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(io_error("Scrittura di %@ fallita", local, errno));
  if (::rename(temp.c_str(), local.c_str()) != 0) return abandon(io_error("Impossibile creare %@", local, errno));
  reporter.report(name, done, total, true);
  client.release_handle(*handle);
  return {};
}

// ---- delete

Outcome delete_item(const std::atomic<bool>& cancel, Client& client, const std::string& path, bool is_dir) {
  if (cancel.load()) return std::unexpected(cancelled);
  if (!is_dir) {
    if (auto removed = client.remove(path); !removed)
      return std::unexpected(status_error("Impossibile eliminare %@", path, removed.error()));
    return {};
  }
  auto entries = read_remote_dir(client, path);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (!remote_child_name(e.name)) continue;
    if (auto done = delete_item(cancel, client, child_path(path, e.name), e.isDir && !e.isLink); !done) return done;
  }
  if (auto removed = client.rmdir(path); !removed)
    return std::unexpected(status_error("Impossibile eliminare la cartella %@", path, removed.error()));
  return {};
}

}  // namespace

std::expected<void, lib::CommandError> upload(ProgressReporter& reporter, Client& client,
                                              const std::vector<std::string>& paths, const std::string& into) {
  Upload job{reporter, client, {}};
  for (const auto& path : paths)
    if (auto done = job.item(path, into, local_name(path)); !done) return done;
  return {};
}

std::expected<void, lib::CommandError> download(ProgressReporter& reporter, Client& client,
                                                const std::vector<std::pair<std::string, bool>>& items,
                                                const std::string& into) {
  Download job{reporter, client, {}};
  for (const auto& [remote, is_dir] : items) {
    std::string name = last_component(remote);
    std::string local = local_target(into, name);
    if (!safe_local_name(name)) return std::unexpected(lib::CommandError{"Impossibile creare %@", local});
    if (auto done = job.item(remote, local, is_dir); !done) return done;
  }
  return {};
}

std::expected<void, lib::CommandError> remove_items(const std::atomic<bool>& cancel, Client& client,
                                                    const std::vector<std::pair<std::string, bool>>& items) {
  for (const auto& [path, is_dir] : items) {
    bool folder = is_dir;
    // A link is removed as a link, never entered, whatever the caller took it for.
    if (folder) {
      if (cancel.load()) return std::unexpected(cancelled);
      if (auto attrs = client.lstat(path); attrs && attrs->is_link()) folder = false;
    }
    if (auto done = delete_item(cancel, client, path, folder); !done) return done;
  }
  return {};
}

}  // namespace sftp
