#include "capture/picture_replacement.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace stillo {
namespace {

// The kernel follows no more links than this in one name.
constexpr int max_link_hops = 40;

// ".NAME.XXXXXX": the hidden name must fit where the name fits.
constexpr std::size_t unique_suffix_length = 7;  // ".XXXXXX"
constexpr std::size_t max_base_length = NAME_MAX - 1 - unique_suffix_length;

// What a replacement carries over, as writing in place would: the
// permission and sticky bits, never a set-user-ID or set-group-ID bit.
constexpr mode_t carried_mode_bits = 01777;

// The attributes a picture keeps: who else may read it, and the user's own.
constexpr const char* access_acl = "system.posix_acl_access";
constexpr const char* user_attribute_prefix = "user.";

// What the signal handler removes, set only while the signals are held.
char new_file_path[PATH_MAX];
volatile std::sig_atomic_t new_file_named = 0;

std::array<struct sigaction, NSIG> previous_actions{};
std::array<bool, NSIG> handled{};

// The signals whose default action lets the process go on (ignored,
// stopped, continued) and the two no handler can catch; every other one
// ends it, and removes the new file first.
bool ends_the_process(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

extern "C" void remove_new_file_and_end(int signal_number) {
  if (new_file_named != 0) ::unlink(new_file_path);
  // SA_RESETHAND has put the default action back: once this returns, the
  // signal raised again ends the process as it would have without us, with
  // a core where it makes one.
  ::raise(signal_number);
}

sigset_t every_signal() {
  sigset_t set;
  sigfillset(&set);
  return set;
}

// Keeps the signals waiting while the new file's name and the flag that
// tells the handler about it change together.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = every_signal();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// A signal the invoker left ignored stays ignored: it would not have ended
// the run. The mask is left alone, so a signal left blocked stays blocked.
// The C library keeps a few signals for itself and refuses them here.
void handle_ending_signals() {
  for (int s = 1; s < NSIG; ++s) {
    handled[s] = false;
    if (!ends_the_process(s)) continue;
    struct sigaction remove {};
    remove.sa_handler = remove_new_file_and_end;
    remove.sa_mask = every_signal();
    remove.sa_flags = SA_RESETHAND;
    handled[s] = ::sigaction(s, nullptr, &previous_actions[s]) == 0 &&
                 previous_actions[s].sa_handler != SIG_IGN && ::sigaction(s, &remove, nullptr) == 0;
  }
}

void restore_ending_signals() {
  for (int s = 1; s < NSIG; ++s) {
    if (handled[s]) ::sigaction(s, &previous_actions[s], nullptr);
    handled[s] = false;
  }
}

enum class Found { file, nothing, unusable };

// Follows the symbolic links of path's last component, so that path becomes
// the name of the file itself in its own directory (which may not hold it
// yet). Unusable where the kernel would refuse the name anyway, where it is
// no name in a directory, and where the links lead elsewhere than the
// kernel goes (the descriptors' links in /proc, /dev/fd): the writer then
// meets the name as it was given.
Found look_up(std::string& path, struct stat& info) {
  if (path.empty() || path.back() == '/') return Found::unusable;
  struct stat named {};
  const bool exists = ::stat(path.c_str(), &named) == 0;
  if (!exists && errno != ENOENT) return Found::unusable;
  for (int hops = 0; hops <= max_link_hops; ++hops) {
    if (::lstat(path.c_str(), &info) != 0) {
      return errno == ENOENT && !exists ? Found::nothing : Found::unusable;
    }
    if (!S_ISLNK(info.st_mode)) {
      const bool same = exists && info.st_dev == named.st_dev && info.st_ino == named.st_ino;
      return same ? Found::file : Found::unusable;
    }
    char link[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return Found::unusable;
    const std::string target(link, static_cast<std::size_t>(length));
    // A relative link is read from the directory that holds it.
    const std::size_t slash = path.rfind('/');
    if (target.front() == '/' || slash == std::string::npos) {
      path = target;
    } else {
      path.resize(slash + 1);
      path += target;
    }
    if (path.back() == '/') return Found::unusable;
  }
  return Found::unusable;
}

// Where rename could not keep what the name is.
bool only_in_place(const struct stat& info, const std::string& path) {
  return !S_ISREG(info.st_mode) || info.st_nlink > 1 ||
         ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The hidden name's pattern beside path, in new_file_path; false when it
// does not fit.
bool set_new_file_pattern(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string pattern =
      path.substr(0, base_start) + "." + path.substr(base_start, max_base_length) + ".XXXXXX";
  if (pattern.size() >= sizeof new_file_path) return false;
  std::memcpy(new_file_path, pattern.c_str(), pattern.size() + 1);
  return true;
}

// What the writer's open of path in place will meet, told without opening
// it: emptying the picture must wait until there is a new one, and opening
// a FIFO would wait for its reader. 0, or the errno; what only the open
// itself can tell still reaches the writer.
int in_place_refusal(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return EISDIR;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  if (errno != ENOENT || path.empty()) return errno;
  // A name to be made: its directory must be there and let the invoker add
  // it. A name that ends in a slash names a directory, which is refused once
  // the way to it is there.
  std::string name = path;
  const bool names_a_directory = name.back() == '/';
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const std::size_t slash = name.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : name.substr(0, slash);
  const int wanted = names_a_directory ? X_OK : W_OK | X_OK;
  if (::faccessat(AT_FDCWD, directory.c_str(), wanted, AT_EACCESS) != 0) return errno;
  return names_a_directory ? EISDIR : 0;
}

bool is_carried_attribute(const char* name) {
  return std::strcmp(name, access_acl) == 0 ||
         std::strncmp(name, user_attribute_prefix, std::strlen(user_attribute_prefix)) == 0;
}

enum class Attributes { copied, copied_with_access_acl, not_copied };

// The access ACL and the user attributes of the file at path, set on fd.
// A filesystem without attributes has none to copy.
Attributes copy_attributes(const char* path, int fd) {
  static char names[XATTR_LIST_MAX];
  static char value[XATTR_SIZE_MAX];
  const ssize_t length = ::listxattr(path, names, sizeof names);
  if (length < 0) return errno == ENOTSUP ? Attributes::copied : Attributes::not_copied;
  Attributes copied = Attributes::copied;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const char* name = names + at;
    if (!is_carried_attribute(name)) continue;
    const ssize_t size = ::getxattr(path, name, value, sizeof value);
    if (size < 0 || ::fsetxattr(fd, name, value, static_cast<std::size_t>(size), 0) != 0) {
      return Attributes::not_copied;
    }
    if (std::strcmp(name, access_acl) == 0) copied = Attributes::copied_with_access_acl;
  }
  // A directory's default ACL gives a new file an access ACL that the
  // picture did not have. A filesystem without ACLs has none to take away.
  if (copied == Attributes::copied && ::fremovexattr(fd, access_acl) != 0 && errno != ENODATA &&
      errno != ENOTSUP) {
    return Attributes::not_copied;
  }
  return copied;
}

}  // namespace

PictureReplacement::~PictureReplacement() {
  if (fd_ >= 0) discard();
}

int PictureReplacement::prepare(const std::string& target) {
  target_ = target;
  final_path_ = target;
  struct stat existing {};
  const Found found = look_up(final_path_, existing);
  if (found == Found::unusable) return in_place_refusal(target_);
  if (found == Found::file && only_in_place(existing, final_path_)) {
    return in_place_refusal(final_path_);
  }
  if (!set_new_file_pattern(final_path_)) return in_place_refusal(final_path_);

  handle_ending_signals();
  int cause = 0;
  {
    const SignalsHeld held;
    fd_ = ::mkostemp(new_file_path, O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd_ >= 0) {
      new_file_named = 1;
    } else {
      cause = errno;
    }
  }
  if (fd_ < 0) {
    restore_ending_signals();
    // A directory closed to the invoker, where the picture itself may be
    // written: the writer meets the name as before.
    const bool closed = cause == EACCES || cause == EPERM;
    return found == Found::file && closed ? in_place_refusal(final_path_) : cause;
  }

  mode_ = found == Found::file ? existing.st_mode & carried_mode_bits : new_file_mode();
  if (found == Found::nothing) return 0;
  struct stat created {};
  if (::fstat(fd_, &created) != 0) {
    cause = errno;
    discard();
    return cause;
  }
  const uid_t owner = created.st_uid == existing.st_uid ? static_cast<uid_t>(-1) : existing.st_uid;
  const gid_t group = created.st_gid == existing.st_gid ? static_cast<gid_t>(-1) : existing.st_gid;
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      ::fchown(fd_, owner, group) != 0) {
    cause = errno;
    discard();
    // An owner or group the invoker cannot give: kept by writing in place.
    return cause == EPERM ? in_place_refusal(final_path_) : cause;
  }
  // An ACL copied sets the group and other bits from its own entries: the
  // file goes back to its owner alone until it is whole.
  const Attributes attributes = copy_attributes(final_path_.c_str(), fd_);
  if (attributes == Attributes::not_copied ||
      (attributes == Attributes::copied_with_access_acl && ::fchmod(fd_, 0600) != 0)) {
    discard();
    // An attribute that cannot be carried over: kept by writing in place.
    return in_place_refusal(final_path_);
  }
  return 0;
}

int PictureReplacement::writer_descriptor() const {
  if (fd_ >= 0) return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  return ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
}

int PictureReplacement::complete() {
  if (fd_ < 0) return 0;
  int cause = 0;
  // The bits only now: until it is whole, none but its owner may read it.
  if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) {
    cause = errno;
  } else {
    const SignalsHeld held;
    if (::rename(new_file_path, final_path_.c_str()) == 0) {
      new_file_named = 0;
    } else {
      cause = errno;
    }
  }
  if (cause == 0) {
    ::close(fd_);
    fd_ = -1;
    restore_ending_signals();
    return 0;
  }
  // A name that is a mount of its own (a bind-mounted picture) cannot be
  // renamed over: the picture is written into it in place.
  if (cause == EBUSY || cause == EXDEV) cause = copy_in_place();
  discard();
  return cause;
}

int PictureReplacement::copy_in_place() {
  const int target = ::open(final_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (target < 0) return errno;
  char buffer[1 << 14];
  int cause = 0;
  for (off_t at = 0; cause == 0;) {
    const ssize_t got = ::pread(fd_, buffer, sizeof buffer, at);
    if (got <= 0) {
      if (got < 0) cause = errno;
      break;
    }
    for (ssize_t put = 0; put < got && cause == 0;) {
      const ssize_t written = ::write(target, buffer + put, static_cast<std::size_t>(got - put));
      if (written < 0) {
        cause = errno;
      } else {
        put += written;
      }
    }
    at += got;
  }
  if (::close(target) != 0 && cause == 0) cause = errno;
  return cause;
}

void PictureReplacement::discard() {
  {
    const SignalsHeld held;
    ::unlink(new_file_path);
    new_file_named = 0;
  }
  ::close(fd_);
  fd_ = -1;
  restore_ending_signals();
}

}  // namespace stillo
