#pragma once
// A scripted SFTP server over a pair of pipes, for what a real sshd never sends: hostile names, odd modes, a
// server that stops answering. It is a stand-in on purpose; everything else runs against the real sshd.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/sftp/client.hpp"
#include "src/sftp/protocol.hpp"

namespace sftptest {

struct FakeEntry {
  std::string name;
  std::uint32_t mode;  // permissions word with the type bits
  std::uint64_t size = 0;
};

class FakeServer {
 public:
  // Folder path -> its entries; path -> attributes of STAT (following links) and of LSTAT.
  std::map<std::string, std::vector<FakeEntry>> folders;
  std::map<std::string, std::uint32_t> stat_modes;
  std::map<std::string, std::string> files;  // path -> content
  bool silent = false;                        // answers nothing after the version exchange
  std::uint64_t max_handles = 0;              // announced through limits@openssh.com and enforced when set
  std::chrono::milliseconds delay{0};         // before each answer after the version exchange (a distant server)
  std::atomic<bool> stalled{false};           // from when it is set, answers nothing more (a server gone silent)
  std::chrono::milliseconds open_delay{0};    // an OPEN is answered this long after it was recorded
  std::string endless;                        // a folder whose reading never ends: every READDIR brings new names
  std::uint32_t endless_batch = 5000;         // names per batch of that folder
  int empty_batches = 0;                      // NAME replies without names before each folder's names
  // A tree `deep` folders deep under `deep_root`: each folder holds one folder "d", the last one nothing. Its
  // paths are too long to record; its requests are only counted.
  std::string deep_root = "/deep";
  std::size_t deep = 0;
  // With a file system: OPEN for writing, WRITE, FSTAT, FSETSTAT, RENAME (SFTP v3's: it refuses an existing
  // target; it moves folders too) and REMOVE act on `files`, `folders` and `stat_modes`; a file made by OPEN gets the
  // permissions of its attributes, else 0644.
  bool file_system = false;
  // Every WRITE is answered OK and nothing is kept (a server that loses data).
  bool drop_writes = false;
  // Symbolic links: path -> the path they name. LSTAT tells them as links; STAT, REALPATH and OPEN follow them.
  std::map<std::string, std::string> links;
  // Requests answered `late_by` late, by their name ("OPEN", "RENAME", "FSETSTAT", ...) and first path; the server
  // takes nothing else meanwhile, as one that serves its requests in order.
  std::function<bool(const std::string& request, const std::string& path)> late;
  std::chrono::milliseconds late_by{3000};
  // Sizes that STAT and LSTAT give in place of the content's (a file that ends before its stated size).
  std::map<std::string, std::uint64_t> stat_sizes;
  // Listings of folders that `folders` does not hold, made when asked (a tree too deep to write out).
  std::function<std::optional<std::vector<FakeEntry>>(const std::string& path)> folder_for;
  // A status to refuse a request with, by its name ("OPEN", "RENAME", "FSETSTAT", ...) and its first path; none:
  // served as usual.
  std::function<std::optional<std::uint32_t>(const std::string& request, const std::string& path)> refuse;
  // When set, REALPATH answers it for every path (a server that says the same of every folder).
  std::string realpath_all;

  FakeServer() = default;
  ~FakeServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
  }

  // The client's end of the pipes; starts serving.
  std::unique_ptr<sftp::Transport> start() {
    int to_server[2], to_client[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(to_client, O_CLOEXEC) != 0) return nullptr;
    m_in = to_server[0];
    m_out = to_client[1];
    m_thread = std::thread([this] { serve(); });
    return std::make_unique<sftp::PipeTransport>(to_client[0], to_server[1]);
  }

  // The most handles that were open at once.
  int most_open() {
    std::lock_guard lock(m_mutex);
    return m_most_open;
  }

  // Handles open now.
  int open_now() {
    std::lock_guard lock(m_mutex);
    return m_open;
  }

  // Requests that came while stalled.
  int stalled_requests() const { return m_stalled.load(); }
  // Names sent for the endless folder so far.
  std::uint64_t endless_sent() const { return m_endless_sent.load(); }
  // OPENDIR, REMOVE and RMDIR requests inside the deep tree, and the deepest folder removed.
  std::size_t deep_opened() const { return m_deep_opened.load(); }
  std::size_t deep_removed() const { return m_deep_removed.load(); }
  std::size_t deepest_removed() const { return m_deepest_removed.load(); }

  // Every request as "TYPE path", in arrival order.
  std::vector<std::string> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(line));
  }
  // Records the request, then waits when it is one to answer late.
  void arrived(const std::string& request, const std::string& path, const std::string& line) {
    record(line);
    if (late && late(request, path)) std::this_thread::sleep_for(late_by);
  }
  std::string followed(const std::string& path) {
    auto link = links.find(path);
    return link != links.end() ? link->second : path;
  }
  void send(std::uint8_t type, const sftp::Writer& body) {
    auto packet = body.packet(type);
    std::size_t at = 0;
    while (at < packet.size()) {
      auto n = ::write(m_out, packet.data() + at, packet.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  void status(std::uint32_t id, std::uint32_t code) { send(sftp::fxp_status, sftp::Writer().u32(id).u32(code).str("").str("")); }
  static sftp::Writer& attrs(sftp::Writer& w, std::uint32_t mode, std::uint64_t size) {
    return w.u32(sftp::attr_size | sftp::attr_permissions | sftp::attr_acmodtime).u64(size).u32(mode).u32(0).u32(1000);
  }

  void serve() {
    std::string in;
    char buffer[65536];
    while (!m_stop) {
      pollfd p{m_in, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      auto n = ::read(m_in, buffer, sizeof buffer);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
      while (in.size() >= 4) {
        sftp::Reader len(std::string_view(in).substr(0, 4));
        std::uint32_t size = len.u32();
        if (in.size() < 4 + size) break;
        answer(std::string_view(in).substr(4, size));
        in.erase(0, 4 + size);
      }
    }
  }

  void answer(std::string_view packet) {
    sftp::Reader r(packet);
    auto type = r.u8();
    if (type == sftp::fxp_init) {
      sftp::Writer version;
      version.u32(3);
      if (max_handles) version.str("limits@openssh.com").str("1");
      send(sftp::fxp_version, version);
      return;
    }
    if (silent) return;
    if (stalled) {
      ++m_stalled;
      return;
    }
    if (delay.count()) std::this_thread::sleep_for(delay);
    std::uint32_t id = r.u32();
    if (deep && answer_deep(type, id, r)) return;
    // A handle past the limit is refused, as a server that ran out of descriptors would.
    auto open_handle = [&]() {
      std::lock_guard lock(m_mutex);
      if (max_handles && m_open >= static_cast<int>(max_handles)) return false;
      m_most_open = std::max(m_most_open, ++m_open);
      return true;
    };
    switch (type) {
      case sftp::fxp_extended: {
        if (r.str() != "limits@openssh.com" || !max_handles) return status(id, sftp::fx_op_unsupported);
        send(sftp::fxp_extended_reply, sftp::Writer().u32(id).u64(256 * 1024).u64(255 * 1024).u64(255 * 1024).u64(max_handles));
        return;
      }
      case sftp::fxp_realpath: {
        auto path = r.str();
        arrived("REALPATH", path, "REALPATH " + path);
        sftp::Writer w;
        w.u32(id).u32(1).str(!realpath_all.empty() ? realpath_all : path == "." ? "/fake" : followed(path)).str("");
        attrs(w, 0x41ed, 0);
        send(sftp::fxp_name, w);
        return;
      }
      case sftp::fxp_opendir: {
        auto path = r.str();
        record("OPENDIR " + path);
        if (!folders.count(path)) {
          auto made = folder_for ? folder_for(path) : std::nullopt;
          if (!made) return status(id, sftp::fx_no_such_file);
          m_made[path] = std::move(*made);
        }
        if (!open_handle()) return status(id, sftp::fx_failure);
        m_read[path] = false;
        m_empty_sent[path] = 0;
        send(sftp::fxp_handle, sftp::Writer().u32(id).str("D" + path));
        return;
      }
      case sftp::fxp_readdir: {
        auto handle = r.str().substr(1);
        if (!endless.empty() && handle == endless) {
          sftp::Writer w;
          w.u32(id).u32(endless_batch);
          for (std::uint32_t i = 0; i < endless_batch; ++i) {
            w.str("n" + std::to_string(m_endless_sent++)).str("");
            attrs(w, 0100644, 0);
          }
          send(sftp::fxp_name, w);
          return;
        }
        if (m_empty_sent[handle] < empty_batches) {
          ++m_empty_sent[handle];
          send(sftp::fxp_name, sftp::Writer().u32(id).u32(0));
          return;
        }
        if (m_read[handle]) return status(id, sftp::fx_eof);
        m_read[handle] = true;
        sftp::Writer w;
        auto made = m_made.find(handle);
        const auto& entries = made != m_made.end() ? made->second : folders[handle];
        w.u32(id).u32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries) {
          w.str(e.name).str("");
          attrs(w, e.mode, e.size);
        }
        send(sftp::fxp_name, w);
        return;
      }
      case sftp::fxp_close: {
        auto handle = r.str();
        if (handle.starts_with("D") && m_made.erase(handle.substr(1))) m_read.erase(handle.substr(1));
        std::lock_guard lock(m_mutex);
        --m_open;
        return status(id, sftp::fx_ok);
      }
      case sftp::fxp_stat:
      case sftp::fxp_lstat: {
        auto path = r.str();
        record((type == sftp::fxp_stat ? "STAT " : "LSTAT ") + path);
        if (links.count(path)) {
          if (type == sftp::fxp_lstat) {
            sftp::Writer w;
            w.u32(id);
            attrs(w, 0120777, links[path].size());
            send(sftp::fxp_attrs, w);
            return;
          }
          path = links[path];
        }
        auto it = stat_modes.find(path);
        if (it == stat_modes.end()) return status(id, sftp::fx_no_such_file);
        sftp::Writer w;
        w.u32(id);
        auto sized = stat_sizes.find(path);
        attrs(w, it->second, sized != stat_sizes.end() ? sized->second : files.count(path) ? files[path].size() : 0);
        send(sftp::fxp_attrs, w);
        return;
      }
      case sftp::fxp_open: {
        auto named = r.str();
        auto flags = r.u32();
        auto given = r.attrs();
        arrived("OPEN", named, "OPEN " + named);
        if (open_delay.count()) std::this_thread::sleep_for(open_delay);
        if (auto refused = refuse ? refuse("OPEN", named) : std::nullopt) return status(id, *refused);
        auto path = followed(named);
        if (file_system && (flags & sftp::fxf_creat)) {
          if ((flags & sftp::fxf_excl) && files.count(path)) return status(id, sftp::fx_failure);
          if (!open_handle()) return status(id, sftp::fx_failure);
          if (!files.count(path)) stat_modes[path] = 0100000 | (given.permissions ? *given.permissions & 0777 : 0644);
          if (!files.count(path) || (flags & sftp::fxf_trunc)) files[path].clear();
          send(sftp::fxp_handle, sftp::Writer().u32(id).str("F" + path));
          return;
        }
        if (!files.count(path)) return status(id, sftp::fx_no_such_file);
        if (!open_handle()) return status(id, sftp::fx_failure);
        send(sftp::fxp_handle, sftp::Writer().u32(id).str("F" + path));
        return;
      }
      case sftp::fxp_read: {
        auto path = r.str().substr(1);
        auto offset = r.u64();
        auto length = r.u32();
        const auto& content = files[path];
        if (offset >= content.size()) return status(id, sftp::fx_eof);
        send(sftp::fxp_data, sftp::Writer().u32(id).str(content.substr(offset, length)));
        return;
      }
      case sftp::fxp_remove:
      case sftp::fxp_rmdir: {
        auto path = r.str();
        record((type == sftp::fxp_remove ? "REMOVE " : "RMDIR ") + path);
        if (file_system && type == sftp::fxp_remove) {
          if (auto refused = refuse ? refuse("REMOVE", path) : std::nullopt) return status(id, *refused);
          if (!files.erase(path)) return status(id, sftp::fx_no_such_file);
          stat_modes.erase(path);
        }
        return status(id, sftp::fx_ok);
      }
      case sftp::fxp_write: {
        if (!file_system) return status(id, sftp::fx_op_unsupported);
        if (drop_writes) return status(id, sftp::fx_ok);
        auto path = r.str().substr(1);
        auto offset = r.u64();
        auto data = r.str();
        auto& content = files[path];
        if (content.size() < offset + data.size()) content.resize(offset + data.size());
        content.replace(offset, data.size(), data);
        return status(id, sftp::fx_ok);
      }
      case sftp::fxp_fstat: {
        if (!file_system) return status(id, sftp::fx_op_unsupported);
        auto path = r.str().substr(1);
        arrived("FSTAT", path, "FSTAT " + path);
        sftp::Writer w;
        w.u32(id);
        attrs(w, stat_modes[path], files[path].size());
        send(sftp::fxp_attrs, w);
        return;
      }
      case sftp::fxp_fsetstat: {
        if (!file_system) return status(id, sftp::fx_op_unsupported);
        auto path = r.str().substr(1);
        arrived("FSETSTAT", path, "FSETSTAT " + path);
        if (auto refused = refuse ? refuse("FSETSTAT", path) : std::nullopt) return status(id, *refused);
        auto set = r.attrs();
        if (set.permissions) stat_modes[path] = (stat_modes[path] & 0xF000) | (*set.permissions & 07777);
        return status(id, sftp::fx_ok);
      }
      case sftp::fxp_rename: {
        auto from = r.str();
        auto to = r.str();
        arrived("RENAME", from, "RENAME " + from + " -> " + to);
        // Without a file system a rename only counts.
        if (!file_system) return status(id, sftp::fx_ok);
        if (auto refused = refuse ? refuse("RENAME", from) : std::nullopt) return status(id, *refused);
        if (!files.count(from) && !folders.count(from)) return status(id, sftp::fx_no_such_file);
        if (files.count(to) || folders.count(to)) return status(id, sftp::fx_failure);
        if (folders.count(from)) {
          folders[to] = std::move(folders[from]);
          folders.erase(from);
        } else {
          files[to] = std::move(files[from]);
          files.erase(from);
        }
        stat_modes[to] = stat_modes[from];
        stat_modes.erase(from);
        return status(id, sftp::fx_ok);
      }
      default: return status(id, sftp::fx_op_unsupported);
    }
  }

  // The deep tree's requests (true when the request was one of them). Its handles are "#" and the depth.
  bool answer_deep(std::uint8_t type, std::uint32_t id, sftp::Reader r) {
    auto depth_of = [&](std::string_view path) -> std::optional<std::size_t> {
      if (!path.starts_with(deep_root)) return std::nullopt;
      return (path.size() - deep_root.size()) / 2;  // each level adds "/d"
    };
    switch (type) {
      case sftp::fxp_opendir: {
        auto depth = depth_of(r.str_view());
        if (!depth) return false;
        ++m_deep_opened;
        send(sftp::fxp_handle, sftp::Writer().u32(id).str("#" + std::to_string(*depth)));
        return true;
      }
      case sftp::fxp_readdir: {
        auto handle = r.str();
        if (!handle.starts_with("#")) return false;
        std::size_t depth = std::stoul(handle.substr(1));
        if (depth >= deep || m_deep_read.count(depth)) {
          m_deep_read.erase(depth);
          status(id, sftp::fx_eof);
          return true;
        }
        m_deep_read.insert(depth);
        sftp::Writer w;
        w.u32(id).u32(1).str("d").str("");
        attrs(w, 040755, 0);
        send(sftp::fxp_name, w);
        return true;
      }
      case sftp::fxp_close: {
        auto handle = r.str();
        if (!handle.starts_with("#")) return false;
        status(id, sftp::fx_ok);
        return true;
      }
      case sftp::fxp_rmdir:
      case sftp::fxp_remove: {
        auto depth = depth_of(r.str_view());
        if (!depth) return false;
        ++m_deep_removed;
        m_deepest_removed = std::max<std::size_t>(m_deepest_removed, *depth);
        status(id, sftp::fx_ok);
        return true;
      }
      default: return false;
    }
  }

  int m_in = -1, m_out = -1;
  std::atomic<bool> m_stop{false};
  std::map<std::string, bool> m_read;
  std::map<std::string, std::vector<FakeEntry>> m_made;  // listings of open folders made by folder_for
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
  int m_open = 0, m_most_open = 0;
  std::atomic<int> m_stalled{0};
  std::atomic<std::uint64_t> m_endless_sent{0};
  std::map<std::string, int> m_empty_sent;
  std::set<std::size_t> m_deep_read;
  std::atomic<std::size_t> m_deep_opened{0}, m_deep_removed{0}, m_deepest_removed{0};
  std::thread m_thread;
};

}  // namespace sftptest
