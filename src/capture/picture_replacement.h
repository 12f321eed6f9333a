#pragma once

#include <sys/types.h>

#include <string>

// A picture replaced whole or not at all. The GIF writer is handed a new
// file in the target's own directory, hidden, unique and private (0600),
// with the target's owner, group, access ACL and user attributes; once the
// writer has ended well, the file takes the target's permission and sticky
// bits (or, for a new name, those a new file gets; never a set-ID bit), is
// synced to disk and takes the target's name by rename. Whoever opens the
// name sees the previous picture or the new one, never a part of either.
// A failure, an exception or any signal whose default action ends the
// process removes the new file, the signal then ending the process as it
// would have (a signal the invoker left ignored stays ignored, one left
// blocked stays blocked); only SIGKILL, or the machine stopping, can leave
// it.
//
// Where a rename cannot keep what the name is, the writer is handed the
// name itself and writes in place: the name is not a regular file (the null
// device, a FIFO, a device), the file has more than one hard link, the
// invoker may not write it, cannot give a new file its owner and group or
// cannot copy an attribute of it, the directory does not let the invoker
// create a file, or the hidden name would not fit. A symbolic link stays a
// link: the file it names is the one replaced. A rename refused because the
// name is a mount of its own (EBUSY, EXDEV) copies the new picture into it
// in place instead.
//
// A named file rather than an unnamed one (O_TMPFILE): linking an unnamed
// file in cannot take a name that exists, so it would need a named step all
// the same, and the link needs /proc or a capability and a filesystem that
// has such files. One named way serves every filesystem.

namespace stillo {

class PictureReplacement {
 public:
  PictureReplacement() = default;
  // Removes the new file unless it has taken the target's name.
  ~PictureReplacement();
  PictureReplacement(const PictureReplacement&) = delete;
  PictureReplacement& operator=(const PictureReplacement&) = delete;

  // Decides for target and creates the new file where one is used; may run
  // long before the picture exists (before the camera is touched), so the
  // target itself is left exactly as it is: a picture to be written in place
  // is only checked for the invoker's right to write it. 0, or the errno
  // the writing would meet (the new file's creation, or the in-place check).
  int prepare(const std::string& target);
  // After prepare: the descriptor the GIF writer is to write through, the
  // caller's own to close. A duplicate of the new file's, or, in place, the
  // target opened now (created, or emptied). -1 with errno when that fails.
  int writer_descriptor() const;
  bool in_place() const { return fd_ < 0; }
  // After the writer has ended well: the new file's permission bits, its
  // sync and the rename. 0, or the errno of the step that failed (the new
  // file is then gone). Nothing to do for a picture written in place.
  int complete();

 private:
  int copy_in_place();
  void discard();

  std::string target_;
  std::string final_path_;  // the target with its symbolic links followed
  int fd_ = -1;             // the new file, while it has no name but its own
  mode_t mode_ = 0;         // what the picture's permission bits are to be
};

}  // namespace stillo
