#pragma once
// Start-up of the desktop program.
namespace desktop {

// The program's one entry point: builds the application context on its own thread, applies the portable
// edition's identifier and web-view folder, registers the facilities, the application state and the hooks,
// builds the windows' framework and runs the event loop. Never returns; a start-up failure ends the process
// with a message on standard error.
//
// Options of our own, removed before the arguments are handed on: --data-dir PATH (sets ORTIVANE_DATA_DIR
// before anything reads it), --automation (the program is driven through WebKitWebDriver). Under --automation
// only: --dialog-answers FILE (the dialogs are not shown but answered from the JSON list in FILE, in order) and
// --dialog-requests FILE (each dialog request is written there as a JSON line).
[[noreturn]] void run(int argc, char** argv);

}  // namespace desktop
