#pragma once
// Host records in command arguments and results.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/archive/records.hpp"
#include "src/lib/invoke.hpp"

namespace lib {

// The argument "connection" of a command that works on one host, with its kept keys. Throws ArgError (the
// invalid-argument text for "connection") when it is absent or does not read; the command body never runs.
archive::Connection connection_arg(const Call& call);

// A text argument; the invalid-argument text when it is absent or not a string.
std::string text_arg(const Call& call, std::string_view key);

// The archive in argument `key` ("archive", "current"). Throws ArgError like connection_arg. With `spread`, the
// hosts of an argument that arrived as text are read at once.
archive::Archive deserialize_archive(const Call& call, std::string_view key, const archive::Spread& spread = {});

// Readers of already-parsed values: the file reader's rules and messages, without a position.
std::expected<archive::Archive, std::string> deserialize_archive(const nlohmann::json& value);
std::expected<archive::Connection, std::string> deserialize_connection(const nlohmann::json& value);

// The compact JSON text of an archive for a command result or an event payload.
JsonText serialize_archive(const archive::Archive& archive);

}  // namespace lib
