#include "capture/picture_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace stillo {
namespace {

// The signals that end a run someone wants to stop; each removes the new
// file first. SIGKILL cannot be caught, and leaves the file.
constexpr std::array<int, 3> ending_signals = {SIGINT, SIGTERM, SIGHUP};

// The kernel follows no more links than this in one name.
constexpr int max_link_hops = 40;

// ".NAME.XXXXXX": the hidden name must fit where the name fits.
constexpr std::size_t unique_suffix_length = 7;  // ".XXXXXX"
constexpr std::size_t max_base_length = NAME_MAX - 1 - unique_suffix_length;

// What the signal handler removes, set only while the signals are held.
char new_file_path[PATH_MAX];
volatile std::sig_atomic_t new_file_named = 0;

std::array<struct sigaction, ending_signals.size()> previous_actions{};
std::array<bool, ending_signals.size()> handled{};

extern "C" void remove_new_file_and_end(int signal_number) {
  if (new_file_named != 0) ::unlink(new_file_path);
  // SA_RESETHAND has put the default action back: once this returns, the
  // signal raised again ends the process as it would have without us.
  ::raise(signal_number);
}

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : ending_signals) sigaddset(&set, s);
  return set;
}

// Keeps the ending signals waiting while the new file's name and the flag
// that tells the handler about it change together.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = ending_set();
    ::sigprocmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t previous_{};
};

// A signal the invoker left ignored stays ignored: it would not have ended
// the run.
void handle_ending_signals() {
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    struct sigaction remove {};
    remove.sa_handler = remove_new_file_and_end;
    remove.sa_mask = ending_set();
    remove.sa_flags = SA_RESETHAND | SA_RESTART;
    handled[i] = ::sigaction(ending_signals[i], nullptr, &previous_actions[i]) == 0 &&
                 previous_actions[i].sa_handler != SIG_IGN &&
                 ::sigaction(ending_signals[i], &remove, nullptr) == 0;
  }
}

void restore_ending_signals() {
  for (std::size_t i = 0; i < ending_signals.size(); ++i) {
    if (handled[i]) ::sigaction(ending_signals[i], &previous_actions[i], nullptr);
    handled[i] = false;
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

}  // namespace

PictureReplacement::~PictureReplacement() {
  if (fd_ >= 0) discard();
}

int PictureReplacement::prepare(const std::string& target) {
  writer_path_ = target;
  final_path_ = target;
  struct stat existing {};
  const Found found = look_up(final_path_, existing);
  if (found == Found::unusable) return 0;
  if (found == Found::file && only_in_place(existing, final_path_)) return 0;
  if (!set_new_file_pattern(final_path_)) return 0;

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
    // A directory closed to the invoker: the writer meets the name as before.
    return cause == EACCES || cause == EPERM ? 0 : cause;
  }
  writer_path_ = new_file_path;

  mode_ = found == Found::file ? existing.st_mode & 07777 : new_file_mode();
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
    writer_path_ = target;
    // An owner or group the invoker cannot give: kept by writing in place.
    return cause == EPERM ? 0 : cause;
  }
  return 0;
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
  if (cause != 0) {
    discard();
    return cause;
  }
  ::close(fd_);
  fd_ = -1;
  restore_ending_signals();
  return 0;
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
