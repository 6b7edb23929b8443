#pragma once
// Confirms that the person at the computer is the signed-in user: a polkit authorization check of our own
// action ("app.ortivane.verify-user", implicit authorization auth_self) with user interaction, so the
// session's authentication agent asks for the user's own password. Blocks until the user answers (no time
// limit): blocking pool only.
#include <optional>
#include <string>
#include <string_view>

#include "src/lib/command_error.hpp"

namespace platform {

inline constexpr const char* verify_user_action = "app.ortivane.verify-user";

// None when the user was verified; otherwise why not: cancelled, failed, or not available (no polkit, our
// action not installed, no authentication agent). The reason is not shown: polkit takes the dialog's text
// from the installed action, and only privileged callers may replace it.
std::optional<lib::CommandError> verify_user(std::string_view reason);

}  // namespace platform
