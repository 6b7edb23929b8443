/*
 * Lists a remote folder, makes folders and renames entries over an SFTP client, handing failures
 * back as a CommandError with a message key and the path they concern. A listing starts in
 * remote_list, which has the server resolve the path; read_remote_dir then collects the raw names,
 * closes the handle, and only after that builds and sorts the entries. Nothing is kept here
 * between calls.
 */
#include "src/sftp/remote.hpp"

#include <algorithm>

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

bool remote_child_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length is spelled out because the literal would otherwise end at its NUL, and a name
  // holding one would pass.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool safe_local_name(std::string_view name) { return remote_child_name(name); }

std::expected<std::vector<DirEntry>, lib::CommandError> read_remote_dir(Client& client, const std::string& path) {
  auto fail = [&](const Error& e) { return std::unexpected(status_error("Impossibile aprire %@", path, e)); };
  auto handle = client.opendir(path);
  if (!handle) return fail(handle.error());
  std::vector<Name> names;
  // An empty batch counts as one entry, so that a server sending only those ends too.
  std::size_t counted = 0, bytes = 0;
  for (;;) {
    auto batch = client.readdir(*handle);
    if (!batch) {
      client.release_handle(*handle);
      return fail(batch.error());
    }
    if (!*batch) break;  // the end of the folder
    counted += std::max<std::size_t>((*batch)->size(), 1);
    for (auto& n : **batch) {
      bytes += n.name.size();
      names.push_back(std::move(n));
    }
    // Checked once a batch is stored, so the names held can pass a bound by part of one batch.
    // Exactly 1,000,000 entries still pass, 1,000,001 do not; "." and ".." count too.
    if (counted > max_listing_entries || bytes > max_listing_bytes) {
      client.release_handle(*handle);
      return std::unexpected(lib::CommandError{too_many_entries_key, path, {}});
    }
  }
  // A refused close fails the listing even though the names have all arrived.
  if (auto closed = client.close_handle(*handle); !closed) return fail(closed.error());

  std::vector<DirEntry> entries;
  entries.reserve(names.size());
  for (auto& n : names) {
    if (n.name == "." || n.name == "..") continue;
    DirEntry e;
    e.isLink = n.attrs.is_link();
    if (e.isLink) {
      // A link's own attributes do not say where it leads, so each link costs one more request.
      // When that stat fails, as for a dangling link, the entry stays listed with isDir false.
      auto target = client.stat(child_path(path, n.name));
      e.isDir = target && target->is_dir();
    } else {
      e.isDir = n.attrs.is_dir();
      e.special = !e.isDir && !n.attrs.is_plain_file();
    }
    e.size = n.attrs.size.value_or(0);
    if (n.attrs.mtime) e.modified = *n.attrs.mtime;
    // Moved last, since the stat above still needs the name.
    e.name = std::move(n.name);
    entries.push_back(std::move(e));
  }
  sort_entries(entries);
  return entries;
}

std::expected<DirListing, lib::CommandError> remote_list(Client& client, const std::string& path) {
  auto canonical = client.realpath(path);
  if (!canonical) return std::unexpected(status_error("Percorso non risolvibile %@", path, canonical.error()));
  // From here on errors name the resolved path, not the one asked for.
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

}  // namespace sftp
