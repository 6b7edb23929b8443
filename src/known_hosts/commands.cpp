/*
 * Exposes the remembered server keys to the interface as two commands, one listing them and one
 * removing an entry by name.
 */
#include "src/known_hosts/commands.hpp"

#include "src/known_hosts/known_hosts.hpp"

namespace known_hosts {

void register_commands(lib::CommandTable& table) {
  table.set("known_hosts_list", [](lib::Call&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : list()) {
      nlohmann::ordered_json entry;
      entry["host"] = item.host;
      entry["type"] = item.type;
      entry["fingerprint"] = item.fingerprint;
      out.push_back(std::move(entry));
    }
    return lib::ok(out);
  });
  table.set("known_hosts_forget", [](lib::Call& call) {
    auto host = call.arg<std::string>("host");
    // The name must be in the listed form, such as "nas:22". An unknown name still answers null,
    // as erasing it changes nothing.
    auto saved = forget(host);
    if (!saved) return lib::reject_text(saved.error());
    return lib::ok_null();
  });
}

}  // namespace known_hosts
