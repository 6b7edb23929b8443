#include "src/settings/commands.hpp"

#include "core/archive/atomic.hpp"
#include "src/lib/folders.hpp"
#include "src/settings/settings.hpp"

namespace settings {

void register_commands(lib::CommandTable& table) {
  table.set("settings_get", [](lib::Call&) -> lib::Reply { return lib::ok(settings_value(load_settings())); });

  table.set("settings_set", [](lib::Call& call) -> lib::Reply {
    auto read = settings_from_json(call.arg<nlohmann::json>("value"));
    if (!read) throw call.invalid("value", read.error());
    auto value = normalize_settings(std::move(*read));

    auto dir = lib::data_dir();
    if (!dir) return lib::reject_text(dir.error());
    // The file is replaced whole or not at all; the cache and the windows change only after it was written.
    if (auto written = archive::write_atomic(*dir / "terminale.json", settings_file_text(value)); !written)
      return lib::reject_text(written.error());
    store_settings(value);
    auto payload = settings_value(value);
    call.app().emit("settings-changed", lib::to_text(payload));
    return lib::ok(payload);
  });
}

}  // namespace settings
