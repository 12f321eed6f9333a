#pragma once

// Every message of the program goes to standard output. These keep that
// stream honest: each line reaches a pipe or terminal as it is printed, no
// file the program opens can take the place of a closed standard output, and
// a message that could not be written makes the run fail.

namespace stillo {

// Before anything is printed: puts /dev/null on whichever of descriptors 0,
// 1 and 2 is closed, and makes standard output line-buffered in a buffer of
// its own, so that printing never allocates. Ends the process with status 1
// when a closed standard output cannot be occupied.
void open_standard_output();

// True when path names the very file that standard output writes (the same
// device and inode), unless that is the null device, where nothing mixes.
bool is_standard_output(const char* path);

// Flushes and closes standard output. Returns status, or 1 when a message
// could not be written, the close failed or standard output was closed at
// the start.
int close_standard_output(int status);

}  // namespace stillo
