// agent: the entry point of the tolvanic-client program.
#pragma once

namespace tolvanic::agent {

// Runs the program with the command line and returns its exit status: 0 after a help
// request or a successful init, 1 when init mode or loading the configuration fails, 2 for
// a command-line error. In daemon mode it does not return: SIGINT or SIGTERM end the
// process with status 0.
int Main(int argc, char** argv);

}  // namespace tolvanic::agent
