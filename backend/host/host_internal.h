// Host internals shared between the host's own files.
#pragma once

#include <functional>
#include <string>

#include "common/json.h"
#include "host/host.h"

namespace host {

// Runs `body` as the body of an async function in the window's page and
// reports the JSON of its result (null for undefined) or the error text.
void eval_in_window(const std::string& label, const std::string& body,
                    std::function<void(bool ok, const vorelin::Json& value)> done);

// The file dialogs on the screen now, for the test control channel: each
// one's title, whether it is modal, the label of the window it is transient
// for ("" for none), and the texts of its buttons and labels as drawn.
vorelin::Json open_file_dialogs();

// Starts the end-to-end test control channel when VORELIN_TEST_CONTROL
// names a socket path; does nothing otherwise.
void start_test_control();

// Sends SIGTERM, SIGHUP and SIGINT (on the main loop) and the loss of the
// display connection (on the thread that found it) to `handler`, the
// builder's on_termination.
void watch_terminations(TerminationHandler handler);
// Whether a connection to the display has broken.
bool display_lost();

// Starts watching for a compositing manager (main thread, once the display is
// open); `on_change` runs on the main thread whenever one starts or goes.
void watch_compositor(std::function<void(bool running)> on_change);
// Whether a compositing manager runs now (main thread).
bool compositor_running();

}  // namespace host
