#pragma once

namespace zoph {
// The start-up entry of the core: runs the application and returns the process exit code.
int run(int argc, char** argv);
}
