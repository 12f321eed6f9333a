/*
 * Passes the arguments on unchanged; capture_main's result becomes the exit status.
 */
#include "capture/capture_run.h"

int main(int argc, char* argv[]) { return stillo::capture_main(argc, argv); }
