/*
 * Program entry point: hands the command line to desktop::run.
 */
#include "src/desktop/run.hpp"

int main(int argc, char** argv) { desktop::run(argc, argv); }
