#pragma once

#include <sys/types.h>

#include <string>

// A picture replaced whole or not at all. The GIF writer is handed a new
// file in the target's own directory, hidden, unique and private (0600);
// once the writer has ended well, the file takes the target's permission
// bits (or, for a new name, those a new file gets), is synced to disk and
// takes the target's name by rename. Whoever opens the name sees the
// previous picture or the new one, never a part of either. A failure, an
// exception or SIGINT, SIGTERM or SIGHUP removes the new file, the signal
// then ending the process as it would have; only SIGKILL can leave it.
//
// Where a rename cannot keep what the name is, the writer is handed the
// name itself and writes in place: the name is not a regular file (the null
// device, a FIFO, a device), the file has more than one hard link, the
// invoker may not write it or cannot give a new file its owner and group,
// or the directory does not let the invoker create a file. A symbolic link
// stays a link: the file it names is the one replaced.
//
// A named file rather than an unnamed one (O_TMPFILE): linking an unnamed
// file in cannot take a name that exists, so it would need a named step all
// the same, and the link needs /proc or a capability and a filesystem that
// has such files. One named way serves every filesystem, with nothing but a
// SIGKILL in the middle of the write to leave a hidden file behind.

namespace stillo {

class PictureReplacement {
 public:
  PictureReplacement() = default;
  // Removes the new file unless it has taken the target's name.
  ~PictureReplacement();
  PictureReplacement(const PictureReplacement&) = delete;
  PictureReplacement& operator=(const PictureReplacement&) = delete;

  // Decides for target and creates the new file where one is used.
  // 0, or the errno of the step that failed (the new file's creation).
  int prepare(const std::string& target);
  // The path to hand the GIF writer: the new file, or the target itself.
  const std::string& writer_path() const { return writer_path_; }
  bool in_place() const { return fd_ < 0; }
  // After the writer has ended well: the new file's permission bits, its
  // sync and the rename. 0, or the errno of the step that failed (the new
  // file is then gone). Nothing to do for a picture written in place.
  int complete();

 private:
  void discard();

  std::string writer_path_;
  std::string final_path_;  // the target with its symbolic links followed
  int fd_ = -1;             // the new file, while it has no name but its own
  mode_t mode_ = 0;         // what the picture's permission bits are to be
};

}  // namespace stillo
