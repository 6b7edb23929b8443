/*
 * Asks polkit whether the user of this process may perform the module's own action, and reduces
 * every result to either none or an error record. verify_user goes through the obstacles in order:
 * an authority, an owner behind it, the installed action, then the interactive check. The first
 * obstacle met decides the record. The polkit calls are synchronous and run on a main context that
 * lives for one call.
 */
#include "src/platform/user_verification.hpp"

#include <unistd.h>

#include <polkit/polkit.h>

namespace platform {

namespace {

const char* const unavailable_key = "Autenticazione non disponibile: %@ (codice %lld)";
// The texts and codes the front end knows for a verifier that is missing (1) or not set up for the user (2).
const char* const not_configured = "Windows Hello non è configurato";

lib::CommandError not_available(int code) { return {unavailable_key, std::string(not_configured), std::to_string(code)}; }

// The message loses its trailing white space; without an error object it is empty and the code is
// -1.
lib::CommandError platform_failure(GError* error) {
  std::string message = error && error->message ? error->message : "";
  while (!message.empty() && (message.back() == ' ' || message.back() == '\t' || message.back() == '\n' ||
                              message.back() == '\r'))
    message.pop_back();
  return {unavailable_key, message, std::to_string(error ? error->code : -1)};
}

// A failed enumeration counts as not installed, so verify_user reports code 2 for it as well.
bool action_installed(PolkitAuthority* authority) {
  GError* error = nullptr;
  GList* actions = polkit_authority_enumerate_actions_sync(authority, nullptr, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  bool found = false;
  for (GList* it = actions; it; it = it->next) {
    auto* description = POLKIT_ACTION_DESCRIPTION(it->data);
    if (g_strcmp0(polkit_action_description_get_action_id(description), verify_user_action) == 0) found = true;
  }
  g_list_free_full(actions, g_object_unref);
  return found;
}

}  // namespace

std::optional<lib::CommandError> verify_user(std::string_view) {
  // Our own main context, so no callback of this call lands on another thread's loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // None means verified, so every path that ends without an authorization has to assign a record.
  std::optional<lib::CommandError> outcome;
  GError* error = nullptr;
  PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &error);
  if (!authority) {
    // No system bus or no polkit: nothing can verify the user here.
    g_clear_error(&error);
    outcome = not_available(1);
  } else if (gchar* owner = polkit_authority_get_owner(authority); !owner) {
    // An authority object can exist while no daemon owns the polkit name on the bus; nobody would
    // answer the check then.
    outcome = not_available(1);
  } else {
    g_free(owner);
    if (!action_installed(authority)) {
      outcome = not_available(2);
    } else {
      // With a start time of 0 polkit looks up the real one itself.
      PolkitSubject* subject = polkit_unix_process_new_for_owner(::getpid(), 0, ::getuid());
      PolkitAuthorizationResult* result = polkit_authority_check_authorization_sync(
          authority, subject, verify_user_action, nullptr, POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION,
          nullptr, &error);
      if (!result) {
        outcome = platform_failure(error);
        g_clear_error(&error);
      } else {
        if (polkit_authorization_result_get_is_authorized(result)) {
          outcome.reset();
        } else if (polkit_authorization_result_get_dismissed(result)) {
          outcome = lib::CommandError{"Autenticazione annullata.", std::nullopt, std::nullopt};
        } else if (polkit_authorization_result_get_is_challenge(result)) {
          outcome = not_available(2);  // it would ask, but no authentication agent runs in this session
        } else {
          outcome = lib::CommandError{"Autenticazione fallita: %@ (%lld)", std::string("Windows Hello"), "5"};
        }
        g_object_unref(result);
      }
      g_object_unref(subject);
    }
    g_object_unref(authority);
  }
  // Handles what is still queued on this context, without waiting for more, before the context
  // goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return outcome;
}

}  // namespace platform
