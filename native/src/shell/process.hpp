#pragma once
// Process exit and restart for the page (the shell's "process" operations).
#include <functional>
#include <optional>
#include <string>

namespace zoph {

// The running host ends its loop with this exit code (installed by the host).
void set_exit_handler(std::function<void(int code)> handler);
// Asks the running host to end with `code`; without a host, exits the process.
void request_exit(int code);

// Starts the program anew: re-executes /proc/self/exe with the arguments of this run, after
// marking every inherited descriptor close-on-exec. Returns an error text when that fails.
void remember_arguments(int argc, char** argv);
std::optional<std::string> restart_process();

}  // namespace zoph
