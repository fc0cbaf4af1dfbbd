// Program start of the desktop program.
#pragma once

namespace velk_lib {

// Writing to a pipe or socket whose reader has gone (a host program that
// closed its standard input early, a service that hung up) fails with an
// error instead of ending the process. run() does this first.
void ignore_broken_pipe();

// Installs the logger, chooses the engine front, sets up the window shell
// (URL opener, dialogs, launch at login, the engine-front holder, the command
// handler), builds the application context on a thread of its own and runs
// the shell's event loop on this thread. The process ends inside: with 0
// after the window closed or quit_app, with 101 when start-up fails.
[[noreturn]] void run();

} // namespace velk_lib
