/*
 * Hands the command line to runWebvane and returns its exit code as the process's.
 */
#include "webvane.h"

int main(int argc, char* argv[]) {
    return runWebvane(argc, argv);
}
