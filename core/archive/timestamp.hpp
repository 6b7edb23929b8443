#pragma once
// Times in files: seconds since 1970 written as "%Y-%m-%dT%H:%M:%SZ", read back as RFC 3339.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace archive {

// "1970-01-01T00:00:00Z" for a count whose year lies outside -262143..262142. Never fails.
std::string write_timestamp(std::int64_t seconds);

// Reads an RFC 3339 date-time (4-digit year, 'T', 't' or ' ', optional fraction, required offset), trimmed of
// white space first. The whole second at or before the instant. Fails with "data non valida: <text as given>".
std::expected<std::int64_t, std::string> read_timestamp(std::string_view text);

}  // namespace archive
