/*
 * Passes the process arguments to zoph::run, whose result becomes the exit status.
 */
#include "lib.hpp"

int main(int argc, char** argv) { return zoph::run(argc, argv); }
