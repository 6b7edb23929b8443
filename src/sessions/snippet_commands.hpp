#pragma once
// The snippet list as commands answer it and "snippets-changed" announces it.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/snippets/snippet.hpp"
#include "src/lib/app.hpp"
#include "src/lib/json.hpp"
#include "src/sessions/registry.hpp"

namespace lib {

// The compact JSON of one snippet (version, id, label, package, script, then the kept keys).
JsonText serialize_snippet(const snippets::Snippet& snippet);

// Replaces the cached list with `list`, then sends "snippets-changed" with it to every window.
void emit_snippets_changed(AppHandle& app, sessions::SnippetCache& cache, const std::vector<snippets::Snippet>& list);

}  // namespace lib

namespace sessions {

// The snippet step of the store poll: reads the folder's snippets (none without a folder) and announces them
// when they differ from the cache. Blocks on the files; any thread.
void poll_snippets(lib::AppHandle& app, SnippetCache& cache, const std::optional<std::filesystem::path>& folder);

}  // namespace sessions
