// setup_progress.h - the progress of a quiet set-up (master.prepare_env): while one runs on this
// thread, the set-up's steps go to the package's logger and to the application's callback, and
// pip's output is kept from the console.
#pragma once

#include "frame.h"

namespace codedesk {

/// True while a quiet set-up runs on this thread.
bool quiet_setup();

/// Reports one step of the quiet set-up ("create", "install", "installed", "failed", "ready"),
/// with the package it concerns or None and the seconds since the set-up began: an INFO line
/// ("failed": WARNING) on the package's logger, then the callback. Nothing outside a quiet set-up.
void report_step(const char* step, py::handle package = py::none());

/// Runs pip's `command` with its output captured (logged at DEBUG, at WARNING when it fails)
/// and returns its exit status.
py::object run_quietly(const frame::Call& call, py::handle command);

}  // namespace codedesk
