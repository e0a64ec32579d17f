/*
 * Passes the command line to runMain and returns its exit status.
 */
#include "app/main.h"


int main(int argc, char** argv) { return tolvane::runMain(argc, argv); }
