#include "src/sftp/progress.hpp"

#include "src/sftp/name_text.hpp"

namespace sftp {

ProgressReporter::ProgressReporter(RegistryHandle r, std::string id, std::string title,
                                   std::shared_ptr<std::atomic<bool>> cancel)
    : m_r(std::move(r)),
      m_id(std::move(id)),
      m_title(std::move(title)),
      m_cancel(std::move(cancel)),
      m_last(std::chrono::steady_clock::now()) {}

void ProgressReporter::report(const std::string& file, std::uint64_t done, std::uint64_t total, bool force) {
  // Each file's updates begin at 0 and only grow; a smaller count is the next file's.
  if (done < m_done) m_done = 0;
  m_moved += done - m_done;
  m_done = done;
  auto now = std::chrono::steady_clock::now();
  if (!force && now - m_last < progress_interval) return;
  m_last = now;
  // Only the newest update of a tab matters to a page; the bytes of the ones it replaces are in the tally.
  m_r->sink->emit_latest(
      "sftp-progress",
      {{"id", m_id}, {"progress", {{"title", m_title}, {"file", name_text(file)}, {"done", done}, {"total", total}}}}, m_id,
      m_moved);
}

void ProgressReporter::finished() { m_r->sink->emit("sftp-progress", {{"id", m_id}, {"progress", nullptr}}); }

}  // namespace sftp
