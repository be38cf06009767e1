// What the two process entries (the console/daemon program and the desktop
// tray program) share: signals taken by one thread, detached starts and the
// end of the process.
#pragma once

// Blocks the signals the client handles in the calling thread, so that every
// thread created later inherits the mask. Call before any thread exists.
void zp_entry_block_signals();

// Starts the thread that takes those signals with sigwait(): SIGINT, SIGTERM
// and SIGHUP end the process in order, SIGUSR1 asks for a full restart.
// Logs a line when it cannot be started.
void zp_entry_start_signal_thread();

// Starts entry as a detached thread named name; false with *error set when it
// cannot.
bool zp_entry_start_detached(void *(*entry)(void *), const char *name, int *error);

// Starts the client thread; on failure logs why, shuts the client down and
// ends the process.
void zp_entry_start_client_thread();

// After the client thread is terminating: shuts the client down, runs a
// pending restart script (the process becomes it) or removes the private
// temporary folder, and ends the process with status 0.
[[noreturn]] void zp_entry_finish();

// Flushes the standard streams and ends the process without running static
// destructors (detached workers may still hold them).
[[noreturn]] void zp_entry_exit(int status);
