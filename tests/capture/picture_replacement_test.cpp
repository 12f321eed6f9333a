// Whole runs of stillo-sim against a picture that is already there, or a
// name that is something else: the exact output and status, what the name
// holds afterwards (the previous picture, or the whole new one), whether it
// was replaced by a rename (another file) or written in place (the same
// file), and every entry of the directories involved with its mode, owner
// and carried attributes, so that nothing else is left.

#include "capture/picture_replacement.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/executable_copy.h"
#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/mount_namespace.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace stillo::test {
namespace {

// Argument vector shared by the runs below, invocation name first, which is why the messages
// expected here begin with "stillo-sim:". Users copy it and append their options, so a change here
// alters the reference pictures and the runs compared with them together.
const std::vector<std::string> small = {"stillo-sim", "-x", "80", "-y", "60"};

// Reference results that the program itself produces, so the cases compare with what a plain run
// gives and need no stored files. The two pictures must differ, since contents() tells a kept
// picture from a replaced one by their bytes alone.
struct Pictures {
  std::string previous;     // 80 x 60 at brightness 150
  std::string fresh;        // what each run below writes: 80 x 60 at brightness 200
  std::string lines;        // what such a run prints before its last line
  std::string large_lines;  // the same for a run at the default 320 x 240
};

// Makes the reference runs once per process, on the first call, and hands out the same object
// afterwards. A child forked after that call inherits the finished result, while one forked before
// it would have to make the three runs again.
const Pictures& pictures() {
  static const Pictures made = [] {
    TempDir dir;
    RunOptions options;
    options.working_directory = dir.path();
    // Brightness 150 against the 200 of the run without -b is what makes the previous picture and
    // the new one differ at the same size.
    std::vector<std::string> before = small;
    before.insert(before.end(), {"-b", "150", "-f", "previous.gif"});
    std::vector<std::string> after = small;
    after.insert(after.end(), {"-f", "fresh.gif"});
    const ProgramResult first = run_program(STILLO_SIM_PATH, before, options);
    const ProgramResult second = run_program(STILLO_SIM_PATH, after, options);
    // This run's picture is never read back, just its printed lines. A picture of the default size
    // would therefore show in a description as a number of other bytes, not as the new picture.
    const ProgramResult large =
        run_program(STILLO_SIM_PATH, {"stillo-sim", "-f", "large.gif"}, options);
    // Both outputs still end in their "Wrote file.." line here. The check below needs that line,
    // and it is cut off afterwards.
    Pictures p{read_file(dir.file("previous.gif")), read_file(dir.file("fresh.gif")), second.out,
               large.out};
    const std::string last = "Wrote file..fresh.gif\n";
    const std::string large_last = "Wrote file..large.gif\n";
    // The two ends_with() tests also guard the cuts below: a text that ends with the last line is
    // at least as long, so the subtraction of sizes cannot wrap. Equal pictures are refused
    // because a kept and a replaced file would then look alike.
    if (first.exit_status != 0 || second.exit_status != 0 || large.exit_status != 0 ||
        !p.lines.ends_with(last) || !p.large_lines.ends_with(large_last) || p.previous == p.fresh ||
        p.previous.empty()) {
      // An exception here leaves the static object unmade, so the next call makes the runs again
      // instead of handing out half a result.
      throw std::runtime_error("the reference runs failed: " + first.out + second.out + large.out);
    }
    // Leaves just the lines that do not depend on the file's name, so that they can be matched
    // against runs with any -f value.
    p.lines.resize(p.lines.size() - last.size());
    p.large_lines.resize(p.large_lines.size() - large_last.size());
    return p;
  }();
  return made;
}

// One case's directories: the program (a copy any user may run), "pictures",
// where the run starts, and "elsewhere".
struct Layout {
  // Must stay the first member: the three paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir root;
  std::string program = root.file("stillo-sim");
  std::string pictures = root.file("pictures");
  std::string elsewhere = root.file("elsewhere");
  Layout() {
    // The root is opened to other users because some runs are made as nobody, who must pass
    // through it to reach both the program and the pictures.
    if (::chmod(root.path().c_str(), 0755) != 0 || ::mkdir(pictures.c_str(), 0755) != 0 ||
        ::mkdir(elsewhere.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot lay out " + root.path());
    }
    copy_executable(STILLO_SIM_PATH, program);
  }
};

// Writes a file and gives it an exact owner, group and mode, whatever the umask. The stream lives
// in a block of its own, so the bytes are flushed and the file closed before its ownership and
// mode change.
void put(const std::string& path, const std::string& bytes, mode_t mode, uid_t owner = ::geteuid(),
         gid_t group = ::getegid()) {
  { std::ofstream(path, std::ios::binary) << bytes; }
  // The owner is set before the mode because a change of owner can clear the set-user-ID and
  // set-group-ID bits. With the order turned round, a file asked for as 04755 could end up as
  // 0755, and the cases about those bits would test nothing.
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set up " + path);
  }
}

// For the set-up's system calls, which return 0 on success.
void must(int result, const std::string& what) {
  // errno still has to be that of the call whose result is passed in, so the call is written
  // directly as the argument.
  if (result != 0) throw std::runtime_error("cannot set up: " + what + ": " + std::strerror(errno));
}

// Uses one number for both owner and group: own(path, nobody) gives 65534:65534.
void own(const std::string& path, uid_t owner) {
  if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("cannot chown " + path);
}

// An access ACL as the kernel stores it: a version, then one entry per
// tag (user, named user, group, mask, other), each with its permissions.
constexpr std::uint32_t acl_version = 2;
// The tags are the kernel's own values and go into the attribute unchanged. The tag for a named
// group, 0x08, has no constant, as no ACL built here holds such an entry; acl_text() still knows
// it, for reading.
constexpr std::uint16_t acl_user_obj = 0x01, acl_user = 0x02, acl_group_obj = 0x04, acl_mask = 0x10,
                        acl_other = 0x20;
// Stands in the id field of the entries that name no particular user or group. acl_text() prints
// it as nothing, which gives the two colons in "u::rw-".
constexpr std::uint32_t acl_no_id = 0xFFFFFFFF;
constexpr unsigned www_data = 33;

// The memory of this struct is the stored form: 2 + 2 + 4 bytes without padding, copied as they
// are in both directions. Reordering or widening a field would make the kernel refuse the ACL or
// read it wrongly. The kernel's form is little-endian, so the machine has to be too.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id;
};

// The result is the 4-byte version and 8 bytes per entry, so the five entries used below make 44
// bytes. The entries must come in the kernel's order: owner, named users, group, mask, other. It
// rejects an ACL in another order.
std::string acl_bytes(const std::vector<AclEntry>& entries) {
  std::string bytes(reinterpret_cast<const char*>(&acl_version), sizeof acl_version);
  for (const AclEntry& e : entries) bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  return bytes;
}

// "u::rw-,u:33:r--,g::r--,m::r--,o::---"
std::string acl_text(const std::string& bytes) {
  std::string text;
  // Starts behind the version and takes whole entries only. A value shorter than the version plus
  // one entry gives an empty text.
  for (std::size_t at = sizeof acl_version; at + sizeof(AclEntry) <= bytes.size();
       at += sizeof(AclEntry)) {
    AclEntry e{};
    // Copied out rather than read through a cast pointer, because the bytes of a string need not
    // be aligned for the struct.
    std::memcpy(&e, bytes.data() + at, sizeof e);
    // at() below throws on a tag missing from this table, so an unknown kind of entry ends the
    // description instead of passing unnoticed.
    const std::map<std::uint16_t, std::string> tags = {{acl_user_obj, "u"},  {acl_user, "u"},
                                                       {acl_group_obj, "g"}, {0x08, "g"},
                                                       {acl_mask, "m"},      {acl_other, "o"}};
    const std::string id = e.id == acl_no_id ? "" : std::to_string(e.id);
    // For tag 0x02, permissions 4 and id 33, the text gains "u:33:r--": the id comes from the
    // entry, and of the bits 4, 2 and 1 just the first is set. A comma precedes every entry but
    // the first.
    text += (text.empty() ? "" : ",") + tags.at(e.tag) + ":" + id + ":";
    text += (e.permissions & 4) != 0 ? "r" : "-";
    text += (e.permissions & 2) != 0 ? "w" : "-";
    text += (e.permissions & 1) != 0 ? "x" : "-";
  }
  return text;
}

// The attributes a picture carries: its access ACL and the user's own.
std::string attributes_of(const std::string& path) {
  // The kernel fills this with names that end in a zero byte, one after another. If the call
  // fails, the length is -1, the loop does not run, and the text is empty, as for a file without
  // attributes.
  char names[4096];
  const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
  std::string text;
  // Steps over one name and its zero byte. The names come in the kernel's order and are not sorted
  // here, so an expected text with several attributes has to follow that order.
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    char value[4096];
    // The value has no terminating zero, so its length is taken from the result. Length 0 is a
    // valid answer, an attribute without a value, and prints as the name and an equals sign.
    const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (size < 0) continue;
    const std::string bytes(value, static_cast<std::size_t>(size));
    if (name == "system.posix_acl_access") text += ", ACL " + acl_text(bytes);
    // The trusted names are shown although no expected text contains one: that is how the case
    // that sets trusted.note would notice it being carried to the new picture.
    if (name.starts_with("user.") || name.starts_with("trusted.")) {
      text += ", " + name + "=" + bytes;
    }
  }
  return text;
}

// The entries amount to mode 0640: owner 6, mask 4 in the place of the group bits, other 0.
// Setting the ACL therefore changes the mode of a file made as 0644, and the order of put() and
// this call matters.
void give_acl(const std::string& path) {
  const std::string acl = acl_bytes({{acl_user_obj, 6, acl_no_id},
                                     {acl_user, 4, www_data},
                                     {acl_group_obj, 4, acl_no_id},
                                     {acl_mask, 4, acl_no_id},
                                     {acl_other, 0, acl_no_id}});
  must(::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), "ACL");
}

// What a new file in the directory at path is given: the named user too.
void give_default_acl(const std::string& path) {
  // Permissions 7, 5, 5, 5 and 5 would let www-data read what is created in the directory. Files
  // that already exist are not affected, just those made afterwards, the run's new file among
  // them.
  const std::string acl = acl_bytes({{acl_user_obj, 7, acl_no_id},
                                     {acl_user, 5, www_data},
                                     {acl_group_obj, 5, acl_no_id},
                                     {acl_mask, 5, acl_no_id},
                                     {acl_other, 5, acl_no_id}});
  must(::setxattr(path.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0),
       "default ACL");
}

void give_user_attribute(const std::string& path) {
  // The 7 is the length of "camera1" without its terminating zero, so attributes_of() shows
  // exactly "user.origin=camera1".
  must(::setxattr(path.c_str(), "user.origin", "camera1", 7, 0), "user attribute");
}

using Inodes = std::map<std::string, ino_t>;

// A snapshot by name, taken before a run and compared in describe(). The new file is made while
// the old one still has its number, so after a rename the numbers differ. lstat() keeps a link
// apart from the file it leads to.
Inodes inodes_in(const std::string& dir) {
  Inodes inodes;
  for (const std::string& name : directory_entries(dir)) {
    struct stat info {};
    if (::lstat((dir + "/" + name).c_str(), &info) == 0) inodes[name] = info.st_ino;
  }
  return inodes;
}

// Masks off the file type but keeps the set-ID and sticky bits: 0100644 gives "0644" and 0101644
// gives "1644". Four digits and the terminating zero fit the buffer.
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Names the bytes by comparing them whole with the reference pictures, so a truncated picture, or
// a new one with old bytes behind it, is reported by its size: "20480 other bytes".
std::string contents(const std::string& bytes) {
  if (bytes == pictures().previous) return "previous picture";
  if (bytes == pictures().fresh) return "new picture";
  if (bytes.empty()) return "empty";
  return std::to_string(bytes.size()) + " other bytes";
}

// One line per entry of dir: what it is and holds, its mode, owner and
// carried attributes, and whether it is the file that had this name before.
// The random part of a hidden name shows as "??????".
std::string describe(const std::string& dir, const Inodes& before) {
  std::string text;
  // A copy, not a reference, because a hidden name is masked further down. The path and the lookup
  // in the snapshot are made first, from the real name.
  for (std::string name : directory_entries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat info {};
    const bool seen = ::lstat(path.c_str(), &info) == 0;
    const auto was = before.find(name);
    // Judged by inode number. "Another file" under an old name is the mark of a rename, "same
    // file" that of writing in place or of no write, and the contents tell those two apart.
    const std::string identity = was == before.end()          ? "a new name"
                                 : was->second == info.st_ino ? "same file"
                                                              : "another file";
    if (name.starts_with(".") && name.size() > 7) name.replace(name.size() - 6, 6, "??????");
    text += name + ": ";
    // An entry that cannot be examined still gets its line, so it cannot drop out of the
    // comparison.
    if (!seen) {
      text += std::string("not to be looked at: ") + std::strerror(errno) + "\n";
      continue;
    }
    // Handled before the contents are looked at: reading through the link would describe the file
    // it leads to, or fail where there is none yet.
    if (S_ISLNK(info.st_mode)) {
      text += "link to " + std::filesystem::read_symlink(path).string() + ", " + identity + "\n";
      continue;
    }
    // The type is decided before anything is read, because opening a FIFO for reading waits until
    // a writer comes, and none may be left after the run.
    text += S_ISFIFO(info.st_mode)  ? "fifo"
            : S_ISDIR(info.st_mode) ? "directory"
                                    : contents(read_file(path));
    text += ", " + octal(info.st_mode) + ", " + std::to_string(info.st_uid) + ":" +
            std::to_string(info.st_gid) + ", " + identity;
    // Directories are left out, as their link count reflects their subdirectories on many
    // filesystems and would say nothing about hard links.
    if (info.st_nlink > 1 && !S_ISDIR(info.st_mode)) {
      text += ", " + std::to_string(info.st_nlink) + " links";
    }
    text += attributes_of(path) + "\n";
  }
  return text;
}

// Counts the opens of hidden names in the directories watched, as the
// kernel reports them: the new file is made by one open, never opened again.
class HiddenOpens {
 public:
  // Non-blocking, so that reopened() ends when the queue is empty instead of waiting for another
  // event. Closed on exec, so that the program under test does not start with one more open
  // descriptor than the case gives it.
  explicit HiddenOpens(const std::vector<std::string>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Watches are set on the directories, not on files, because the hidden names do not exist yet.
    // Opens made before this point are not counted.
    for (const std::string& dir : dirs) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~HiddenOpens() { ::close(fd_); }
  // The object owns its descriptor, and a copy would close it a second time.
  HiddenOpens(const HiddenOpens&) = delete;
  HiddenOpens& operator=(const HiddenOpens&) = delete;

  // "" when each hidden name was opened once at most.
  std::string reopened() const {
    // Counts by name alone, without the directory. Reading takes the events out of the queue, so a
    // second call would report just what came after the first.
    std::map<std::string, int> opens;
    // One read returns many events of differing length. The alignment is needed because the buffer
    // is looked at through pointers to the event struct.
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event about the watched directory itself has no name and length 0, so the length is
        // tested before the first character is read.
        if (event->len > 0 && event->name[0] == '.') ++opens[event->name];
        // The length of the name field includes its padding, so this sum is exactly the distance
        // to the next event.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    std::string text;
    for (const auto& [name, count] : opens) {
      if (count > 1) text += "a new file opened " + std::to_string(count) + " times\n";
    }
    return text;
  }

 private:
  int fd_;
};

// One run, with its preparation and everything it must leave behind. The first fields are filled
// by position in the short cases, the others by name, so the order of the fields is part of how
// the cases are written: designated initialisers must follow it as well.
struct TargetCase {
  const char* name;
  // Called inside the child, with "pictures" as the working directory and after the case's mounts,
  // so "cam.gif" alone is enough to name the picture. Null when there is nothing to prepare.
  std::function<void(const Layout&)> set_up;
  // Also decides the expected status: 0 when it starts with "Wrote file..", otherwise 1.
  std::string last_line;       // after the passes' lines, if any
  std::string pictures_after;  // describe() of "pictures"
  std::string elsewhere_after = "";
  std::string target = "cam.gif";
  bool as_nobody = false;
  // The value 0 leaves the group alone.
  gid_t group = 0;  // the invoker's group, staying root
  std::vector<unsigned> groups = {};
  mode_t umask = 022;
  unsigned long file_size_limit = 0;
  bool large = false;  // the run takes the default 320 x 240
  // Mount options: "pictures" is a tmpfs of its own
  std::string pictures_tmpfs = "";
  // Asks just for the private namespace; the mounting itself is left to set_up.
  bool private_mounts = false;  // the set-up mounts something of its own
  // /dev is a tmpfs of its own with these device nodes alone
  std::vector<std::string> devices = {};
  bool fifo_reader = false;            // a reader takes what reaches pictures/cam.gif
  std::string descriptor_3 = "";       // the run starts with this entry of pictures open as 3
  bool descriptor_3_unlinked = false;  // ... whose name is gone by then
  bool pipe_on_3 = false;              // the run starts with a pipe's writing end as 3
  bool stdin_closed = false;
  // The default stands for no interference: observe() takes a system call number below 0 as none.
  Interference interference = {};  // one system call fails for the whole run
  // A directory below "pictures", named from there, described too
  std::string deep_directory = "";
  std::string deep_after = "";  // describe() of it
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// Runs the case and reports what it saw; "unavailable: ..." where the case
// cannot be made here. Runs in a child of its own, in "pictures", with
// mounts of its own where the case needs them.
std::string observe(const TargetCase& c, const Layout& layout) {
  // The namespace comes before the first mount, so that the mounts of a case stay in this child
  // and the machine's own tree and /dev are not touched.
  if (!c.pictures_tmpfs.empty() || c.private_mounts || !c.devices.empty()) {
    if (const std::string why = enter_private_mount_namespace(); !why.empty()) {
      return "unavailable: " + why;
    }
  }
  if (!c.pictures_tmpfs.empty() &&
      ::mount("none", layout.pictures.c_str(), "tmpfs", 0, c.pictures_tmpfs.c_str()) != 0) {
    return std::string("unavailable: a private tmpfs cannot be mounted here: ") +
           std::strerror(errno);
  }
  if (!c.devices.empty()) {
    if (const std::string why = mount_private_devices(c.devices); !why.empty()) {
      return "unavailable: " + why;
    }
  }
  // Has to follow the mount: a process already in the directory would stay in the one underneath
  // and not see the tmpfs laid over it.
  if (::chdir(layout.pictures.c_str()) != 0) return "unavailable: no way into pictures";
  // Before the snapshots, so that what the set-up creates counts as having been there, and
  // whatever the run adds shows as "a new name".
  if (c.set_up) c.set_up(layout);
  const Inodes pictures_before = inodes_in(layout.pictures);
  const Inodes elsewhere_before = inodes_in(layout.elsewhere);
  // Named relative to "pictures", the working directory, because the path from the root would be
  // too long for a system call.
  const Inodes deep_before = c.deep_directory.empty() ? Inodes{} : inodes_in(c.deep_directory);
  // Compared again at the end, for /dev/null only. For a target that does not exist the call fails
  // and the struct stays zero.
  struct stat device_before {};
  ::lstat(c.target.c_str(), &device_before);

  std::string fifo_read;
  // Reads on a thread of its own, since each end of the FIFO waits for the other: opening it for
  // reading blocks until a writer comes, and the run is started from this thread in the meantime.
  std::thread reader;
  const std::string fifo = layout.pictures + "/cam.gif";
  if (c.fifo_reader) {
    reader = std::thread([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char buffer[4096];
      // The read returns 0 once the last writer has closed its end, which ends the loop. If the
      // open failed, the loop is not entered.
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        fifo_read.append(buffer, static_cast<std::size_t>(n));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  int pipe_ends[2] = {-1, -1};
  if (c.pipe_on_3 && ::pipe(pipe_ends) != 0) return "unavailable: no pipe";
  // Made after the set-up, whose own opens would otherwise be counted and whose mounts could cover
  // a directory already being watched, and before the run, so that no open of the run is missed.
  const HiddenOpens opens({layout.pictures, layout.elsewhere});
  RunOptions options;
  if (c.as_nobody) options.run_as_uid = nobody;
  options.supplementary_groups = c.groups;
  if (c.file_size_limit != 0) options.limits = {{RLIMIT_FSIZE, c.file_size_limit}};
  const mode_t mask = c.umask;
  const std::string descriptor_3 =
      c.descriptor_3.empty() ? "" : layout.pictures + "/" + c.descriptor_3;
  // Applied to the run's own process before the program starts. The umask, the descriptors and the
  // group all survive the exec, so the program begins with them as an invoker would have left
  // them. False reports that a step could not be made.
  options.prepare_child = [&c, mask, descriptor_3, pipe_ends] {
    ::umask(mask);
    if (!descriptor_3.empty()) {
      // Read and write: a FIFO opened so does not wait for a reader.
      const int fd = ::open(descriptor_3.c_str(), O_RDWR);
      // Descriptor 3 stays open across the exec, since dup2() clears the close-on-exec flag of the
      // copy. If the open already returned 3, the call changes nothing and still returns 3.
      if (fd < 0 || ::dup2(fd, 3) != 3) return false;
      // After the open, so that the descriptor keeps the file alive while its name is gone. The
      // system then shows the descriptor's link as the old path followed by " (deleted)".
      if (c.descriptor_3_unlinked && ::unlink(descriptor_3.c_str()) != 0) return false;
    }
    if (c.pipe_on_3 && ::dup2(pipe_ends[1], 3) != 3) return false;
    // Makes 0 the lowest free descriptor, so a file the program opens next can receive the number
    // 0, which code testing for a positive descriptor would take for a failure.
    if (c.stdin_closed) ::close(STDIN_FILENO);
    // Real, effective and saved group are changed together. The user stays root, so the run keeps
    // its right to give files away.
    if (c.group != 0 && ::setresgid(c.group, c.group, c.group) != 0) return false;
    // Last, so that none of the steps above runs with a system call already failing.
    return c.interference.syscall < 0 || make_system_call_fail(c.interference);
  };
  std::vector<std::string> args = c.large ? std::vector<std::string>{"stillo-sim"} : small;
  args.insert(args.end(), {"-f", c.target});
  const ProgramResult run = run_program(layout.program, args, options);
  if (c.fifo_reader) {
    // Lets a reader go that no writer ever came to.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening without waiting succeeds if the reader is still there, and closing at once gives it
    // an end of file. If it has already finished, the open fails and nothing needs closing.
    if (fd >= 0) ::close(fd);
    // Required before fifo_read is looked at, as the thread writes to it, and before the thread
    // object goes out of scope, since destroying a running one ends the process.
    reader.join();
  }

  // Where the run stops, before the camera or after it, is for the capture
  // run's own tests: only what follows the passes' lines is compared here.
  const std::string& lines = c.large ? pictures().large_lines : pictures().lines;
  // Output that does not begin with the expected lines is kept whole. A message printed alone,
  // before any pass, thus compares like one after the passes, while unexpected lines still show up
  // in the comparison.
  std::string seen =
      "out: " + (run.out.starts_with(lines) ? run.out.substr(lines.size()) : run.out);
  seen += "status: " + std::to_string(run.exit_status) + "\nerr: " + run.err + "\n";
  // Read before the descriptions, because describe() opens the files it reads: a hidden file left
  // over would otherwise get a second open that the run never made.
  seen += opens.reopened();
  seen += "pictures/\n" + describe(layout.pictures, pictures_before);
  seen += "elsewhere/\n" + describe(layout.elsewhere, elsewhere_before);
  if (!c.deep_directory.empty()) {
    seen += "deep/\n" + describe(c.deep_directory, deep_before);
    // Removes the tree by its first component, 200 bytes long, from within "pictures". Its deepest
    // names are too long to be given from the root, so this has to happen here, where the relative
    // name works.
    std::filesystem::remove_all(c.deep_directory.substr(0, c.deep_directory.find('/')));
  }
  if (c.fifo_reader) seen += "the reader read: " + contents(fifo_read) + "\n";
  // The reading below ends just when no writing end is left open, so this process closes its own
  // first; the run's went with the run.
  if (c.pipe_on_3) {
    ::close(pipe_ends[1]);
    // Read after the run has ended, so the whole picture has been lying in the pipe's buffer. That
    // works because an 80 x 60 picture is far smaller than a pipe's usual capacity; a larger one
    // would leave the run waiting.
    std::string piped;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
      piped.append(buffer, static_cast<std::size_t>(n));
    }
    seen += "the pipe took: " + contents(piped) + "\n";
  }
  // Guards the device node itself: a run that renamed its new file over the name would leave an
  // ordinary file there. Type, device numbers and inode number must be as they were, and no hidden
  // file may lie beside it.
  if (c.target == "/dev/null") {
    struct stat device {};
    ::lstat(c.target.c_str(), &device);
    seen += c.target + ": " + (S_ISCHR(device.st_mode) ? "character device " : "not a device ") +
            std::to_string(major(device.st_rdev)) + "," + std::to_string(minor(device.st_rdev)) +
            (device.st_ino == device_before.st_ino ? ", same file" : ", another file");
    // For /dev/null this is ".null.", the beginning of the hidden name a new file would have
    // there.
    const std::string hidden = "." + std::filesystem::path(c.target).filename().string() + ".";
    for (const std::string& name : directory_entries("/dev")) {
      if (name.starts_with(hidden)) seen += ", beside it " + name;
    }
    seen += "\n";
  }
  return seen;
}

class PictureReplacement : public ::testing::TestWithParam<TargetCase> {};

// Compares one text that holds output, status, error output and directories, so a single
// difference anywhere fails the case and shows the whole picture of what the run did.
TEST_P(PictureReplacement, IsReplacedWholeOrWrittenInPlaceOrKept) {
  const TargetCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "files of other owners, a tmpfs and nobody's runs need root";
  }
  // Called for its effect: the reference runs are made here in the parent, so the forked child
  // inherits them instead of repeating them, and a failure of theirs appears as one of the test
  // itself.
  static_cast<void>(pictures());
  const Layout layout;
  // The child keeps the mounts, the working directory and the files it opens away from the test
  // process, which goes on to the next case unchanged.
  const std::string seen = in_forked_child([&] { return observe(c, layout); });
  // A case the machine does not allow is skipped, not failed. The 13 is the length of
  // "unavailable: ", so the reason alone is shown.
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  const int status = c.last_line.starts_with("Wrote file..") ? 0 : 1;
  std::string expected = "out: " + c.last_line + "status: " + std::to_string(status) +
                         "\nerr: \npictures/\n" + c.pictures_after + "elsewhere/\n" +
                         c.elsewhere_after;
  // These parts come in the order in which observe() appends them: deep directory, FIFO, pipe,
  // device. A new part has to be put at the same place in both.
  if (!c.deep_directory.empty()) expected += "deep/\n" + c.deep_after;
  if (c.fifo_reader) expected += "the reader read: new picture\n";
  if (c.pipe_on_3) expected += "the pipe took: new picture\n";
  if (c.target == "/dev/null") expected += "/dev/null: character device 1,3, same file\n";
  EXPECT_EQ(seen, expected);
}

// Has the signature of set_up, so that cases can name it directly.
void previous_picture(const Layout& l) { put(l.pictures + "/cam.gif", pictures().previous, 0644); }

// Fits just the cases whose target is "cam.gif", because the message repeats the -f value as
// given; the others spell theirs out.
const std::string cannot_write = "stillo-sim: Error: cannot write cam.gif: ";

// A name of `length` bytes that holds the previous picture.
std::string long_name(std::size_t length) { return std::string(length, 'n'); }

// cam.gif -> ../elsewhere/link2 -> link3 ... -> link<count> -> real.gif.
void chain_of_links(int count) {
  // Counts as the first link, so the loop starts at 2: a count of 40 makes cam.gif and link2 to
  // link40. Linux follows at most 40 links in one lookup, so 40 is the longest chain that works
  // and 41 the shortest that gives "Too many levels of symbolic links".
  must(::symlink("../elsewhere/link2", "cam.gif"), "the chain's first link");
  for (int i = 2; i <= count; ++i) {
    const std::string next = i == count ? "real.gif" : "link" + std::to_string(i + 1);
    // The link is created by a path from "pictures", but its content is a bare name, because a
    // relative link is resolved from the directory that holds it.
    must(::symlink(next.c_str(), ("../elsewhere/link" + std::to_string(i)).c_str()), "a link");
  }
  put("../elsewhere/real.gif", pictures().previous, 0644);
}

// What describe() shows of elsewhere/ after chain_of_links(count), real.gif
// as given.
std::string chain_elsewhere(int count, const std::string& real) {
  // The map sorts the names by bytes, link10 before link2, which is the order of the description.
  // Appending the lines in the order of the loop would not match from ten links on.
  std::map<std::string, std::string> lines;
  for (int i = 2; i <= count; ++i) {
    const std::string next = i == count ? "real.gif" : "link" + std::to_string(i + 1);
    lines["link" + std::to_string(i)] = "link to " + next + ", same file\n";
  }
  lines["real.gif"] = real;
  std::string text;
  for (const auto& [name, line] : lines) text += name + ": " + line;
  return text;
}

// 20 directories of 200 bytes and one of 60 under "pictures", which with
// "/cam.gif" make a name of 4 088 bytes: room for the name itself, none for
// the hidden one beside it.
const std::string deep_directory = [] {
  std::string path;
  // Each round adds 201 bytes, so the path comes to 20 x 201 + 60 = 4080. No component may exceed
  // 255 bytes, which is why the length has to come from depth.
  for (int i = 0; i < 20; ++i) path += std::string(200, 'd') + "/";
  return path + std::string(60, 'e');
}();
// Linux takes paths of up to 4096 bytes including the terminating zero. This one needs 4088 + 1
// and fits. The hidden name, 15 bytes instead of the 7 of "cam.gif", makes 4096 + 1 and does not,
// so the picture has to be written in place.
const std::string deep_name = deep_directory + "/cam.gif";

// Far longer than any picture here: what is written in place must empty it.
const std::string longer_file(100000, 'x');

// In the expected lines, "another file" demands a replacement by rename and "same file" a write in
// place or none. The failing cases that could have been a rename expect the previous picture as
// the same file and no hidden entry beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureReplacement,
    ::testing::Values(
        TargetCase{"new_name", nullptr, "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, a new name\n"},
        TargetCase{"existing_picture", previous_picture, "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, another file\n"},
        TargetCase{.name = "dot_slash_name",
                   .set_up = previous_picture,
                   .last_line = "Wrote file.../cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .target = "./cam.gif"},
        TargetCase{.name = "last_component_of_248_bytes",
                   .set_up =
                       [](const Layout& l) {
                         // The shortest name whose hidden form has to be cut: a dot, 248 bytes,
                         // another dot and six random characters make 256, one more than a
                         // directory entry can hold.
                         put(l.pictures + "/" + long_name(248), pictures().previous, 0644);
                       },
                   .last_line = "Wrote file.." + long_name(248) + "\n",
                   .pictures_after = long_name(248) + ": new picture, 0644, 0:0, another file\n",
                   .target = long_name(248)},
        TargetCase{.name = "last_component_of_255_bytes",
                   .set_up =
                       [](const Layout& l) {
                         // The longest name a directory entry can have. It must still be replaced
                         // by a rename, not written in place.
                         put(l.pictures + "/" + long_name(255), pictures().previous, 0644);
                       },
                   .last_line = "Wrote file.." + long_name(255) + "\n",
                   .pictures_after = long_name(255) + ": new picture, 0644, 0:0, another file\n",
                   .target = long_name(255)},
        TargetCase{.name = "path_of_4088_bytes",
                   .set_up =
                       [](const Layout&) {
                         // Made through the relative name, from within "pictures": with the root's
                         // path in front, the name would pass the system's limit.
                         std::filesystem::create_directories(deep_directory);
                         put(deep_name, pictures().previous, 0644);
                       },
                   .last_line = "Wrote file.." + deep_name + "\n",
                   .pictures_after = std::string(200, 'd') + ": directory, 0755, 0:0, same file\n",
                   .target = deep_name,
                   .deep_directory = deep_directory,
                   .deep_after = "cam.gif: new picture, 0644, 0:0, same file\n"},
        TargetCase{.name = "new_name_of_4088_bytes",
                   .set_up = [](const Layout&) { std::filesystem::create_directories(deep_directory); },
                   .last_line = "Wrote file.." + deep_name + "\n",
                   .pictures_after = std::string(200, 'd') + ": directory, 0755, 0:0, same file\n",
                   .target = deep_name,
                   .deep_directory = deep_directory,
                   .deep_after = "cam.gif: new picture, 0644, 0:0, a new name\n"},
        TargetCase{.name = "new_name_of_4088_bytes_in_a_directory_closed_to_the_invoker",
                   .set_up = [](const Layout&) { std::filesystem::create_directories(deep_directory); },
                   .last_line = "stillo-sim: Error: cannot write " + deep_name + ": Permission denied\n",
                   .pictures_after = std::string(200, 'd') + ": directory, 0755, 0:0, same file\n",
                   .target = deep_name,
                   .as_nobody = true,
                   .deep_directory = deep_directory},
        TargetCase{.name = "empty_name",
                   .set_up = nullptr,
                   .last_line = "stillo-sim: Error: cannot write : No such file or directory\n",
                   .pictures_after = "",
                   .target = ""},
        TargetCase{.name = "name_ending_in_a_slash_below_a_missing_directory",
                   .set_up = nullptr,
                   .last_line = "stillo-sim: Error: cannot write nodir/missing/: No such file or directory\n",
                   .pictures_after = "",
                   .target = "nodir/missing/"},
        TargetCase{.name = "name_ending_in_a_slash",
                   .set_up = nullptr,
                   .last_line = "stillo-sim: Error: cannot write missing/: Is a directory\n",
                   .pictures_after = "",
                   .target = "missing/"},
        TargetCase{.name = "missing_directory",
                   .set_up = nullptr,
                   .last_line =
                       "stillo-sim: Error: cannot write nodir/cam.gif: No such file or directory\n",
                   .pictures_after = "",
                   .target = "nodir/cam.gif"},
        TargetCase{.name = "disk_full",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "No space left on device\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .large = true,
                   .pictures_tmpfs = "size=20k,mode=0755"},
        TargetCase{.name = "no_free_inodes",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "No space left on device\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .pictures_tmpfs = "nr_inodes=2,mode=0755"},
        TargetCase{.name = "file_size_limit",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "File too large\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .file_size_limit = 1024},
        TargetCase{.name = "null_device",
                   .set_up = nullptr,
                   .last_line = "Wrote file../dev/null\n",
                   .pictures_after = "",
                   .target = "/dev/null",
                   .devices = usual_devices},
        TargetCase{.name = "fifo_with_a_reader",
                   .set_up = [](const Layout&) { must(::mkfifo("cam.gif", 0644), "fifo"); },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: fifo, 0644, 0:0, same file\n",
                   .fifo_reader = true},
        TargetCase{"link_to_a_picture_elsewhere",
                   [](const Layout& l) {
                     // Mode 0640 differs from the 0644 a new file gets under the umask of 022, so
                     // the result shows that the mode comes from the file behind the link.
                     put(l.elsewhere + "/real.gif", pictures().previous, 0640);
                     // The link must survive as the same file while real.gif becomes another one:
                     // the rename has to take place in the directory where the chain of links
                     // ends, not where the given name lies.
                     must(::symlink("../elsewhere/real.gif", "cam.gif"), "link");
                   },
                   "Wrote file..cam.gif\n", "cam.gif: link to ../elsewhere/real.gif, same file\n",
                   "real.gif: new picture, 0640, 0:0, another file\n"},
        TargetCase{"link_to_no_file_yet",
                   [](const Layout&) { must(::symlink("../elsewhere/new.gif", "cam.gif"), "link"); },
                   "Wrote file..cam.gif\n", "cam.gif: link to ../elsewhere/new.gif, same file\n",
                   "new.gif: new picture, 0644, 0:0, a new name\n"},
        TargetCase{"link_of_one_character",
                   [](const Layout&) {
                     put("r", pictures().previous, 0644);
                     must(::symlink("r", "cam.gif"), "link");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: link to r, same file\nr: new picture, 0644, 0:0, another file\n"},
        TargetCase{.name = "relative_link_reached_through_a_directory",
                   .set_up =
                       [](const Layout& l) {
                         put(l.elsewhere + "/real.gif", pictures().previous, 0644);
                         // The link's content is resolved in "elsewhere", where the link lies.
                         // Resolved from the run's working directory it would create a real.gif in
                         // "pictures", which is expected to stay empty.
                         must(::symlink("real.gif", (l.elsewhere + "/link.gif").c_str()), "link");
                       },
                   .last_line = "Wrote file..../elsewhere/link.gif\n",
                   .pictures_after = "",
                   .elsewhere_after = "link.gif: link to real.gif, same file\n"
                                      "real.gif: new picture, 0644, 0:0, another file\n",
                   .target = "../elsewhere/link.gif"},
        TargetCase{"chain_of_40_links", [](const Layout&) { chain_of_links(40); },
                   "Wrote file..cam.gif\n", "cam.gif: link to ../elsewhere/link2, same file\n",
                   chain_elsewhere(40, "new picture, 0644, 0:0, another file\n")},
        TargetCase{"chain_of_41_links", [](const Layout&) { chain_of_links(41); },
                   cannot_write + "Too many levels of symbolic links\n",
                   "cam.gif: link to ../elsewhere/link2, same file\n",
                   chain_elsewhere(41, "previous picture, 0644, 0:0, same file\n")},
        // As `-f /dev/fd/3 3>&1 | command` sends the picture down a pipe; named
        // here where /dev/fd leads, as a minimal root may have no /dev/fd.
        TargetCase{.name = "descriptor_of_a_fifo",
                   .set_up = [](const Layout&) { must(::mkfifo("pipe", 0644), "fifo"); },
                   .last_line = "Wrote file../proc/self/fd/3\n",
                   .pictures_after = "pipe: fifo, 0644, 0:0, same file\n",
                   .target = "/proc/self/fd/3",
                   .descriptor_3 = "pipe"},
        TargetCase{.name = "descriptor_of_an_anonymous_pipe",
                   .set_up = nullptr,
                   .last_line = "Wrote file../dev/fd/3\n",
                   .pictures_after = "",
                   .target = "/dev/fd/3",
                   .devices = usual_devices,
                   .pipe_on_3 = true},
        TargetCase{.name = "descriptor_of_a_picture",
                   .set_up = previous_picture,
                   .last_line = "Wrote file../proc/self/fd/3\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .target = "/proc/self/fd/3",
                   .descriptor_3 = "cam.gif"},
        // The descriptor's link reads "NAME (deleted)", which here names a
        // file of its own: that one is no business of the run's.
        TargetCase{.name = "descriptor_of_an_unlinked_file",
                   .set_up =
                       [](const Layout& l) {
                         // cam.gif is opened as descriptor 3 and then loses its name, both after
                         // the snapshot. The picture goes to the nameless file, so the directory
                         // afterwards lists just the other one.
                         previous_picture(l);
                         put("cam.gif (deleted)", pictures().previous, 0644);
                       },
                   .last_line = "Wrote file../proc/self/fd/3\n",
                   .pictures_after = "cam.gif (deleted): previous picture, 0644, 0:0, same file\n",
                   .target = "/proc/self/fd/3",
                   .descriptor_3 = "cam.gif",
                   .descriptor_3_unlinked = true},
        TargetCase{.name = "new_file_on_descriptor_0",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .devices = {"zero", "full", "random", "urandom", "tty"},
                   .stdin_closed = true},
        TargetCase{.name = "new_file_on_descriptor_0_beyond_the_size_limit",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "File too large\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .file_size_limit = 1024,
                   .devices = {"zero", "full", "random", "urandom", "tty"},
                   .stdin_closed = true},
        TargetCase{"two_hard_links",
                   [](const Layout& l) {
                     previous_picture(l);
                     // A rename would give cam.gif a new file and leave copy.gif with the old
                     // picture. Both names must show the new picture and still share one file, so
                     // it has to be written in place.
                     must(::link("cam.gif", "copy.gif"), "hard link");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, same file, 2 links\n"
                   "copy.gif: new picture, 0644, 0:0, same file, 2 links\n"},
        TargetCase{"longer_file_written_in_place",
                   [](const Layout&) {
                     // At 100000 bytes it is much longer than the new picture. Contents that match
                     // the new picture exactly show that no old tail stays behind the bytes
                     // written.
                     put("cam.gif", longer_file, 0644);
                     must(::link("cam.gif", "copy.gif"), "hard link");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, same file, 2 links\n"
                   "copy.gif: new picture, 0644, 0:0, same file, 2 links\n"},
        TargetCase{.name = "own_picture_of_an_ordinary_user",
                   .set_up =
                       [](const Layout& l) {
                         // The hidden file is created in this directory, so an ordinary user must
                         // own it, or at least be allowed to write to it, for a replacement by
                         // rename.
                         own(l.pictures, nobody);
                         put("cam.gif", pictures().previous, 0644, nobody, nobody);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 65534:65534, another file\n",
                   .as_nobody = true},
        TargetCase{.name = "set_user_id_bit_not_carried",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         // The set-user-ID bit must go while the rest of the mode stays: 04755
                         // becomes 0755. The sticky bit, in a case further down, is carried: 01644
                         // stays 1644.
                         put("cam.gif", pictures().previous, 04755, nobody, nobody);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0755, 65534:65534, another file\n",
                   .as_nobody = true},
        TargetCase{"set_group_id_bit_not_carried",
                   [](const Layout&) { put("cam.gif", pictures().previous, 02755); },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 0755, 0:0, another file\n"},
        TargetCase{"sticky_bit_carried",
                   [](const Layout&) { put("cam.gif", pictures().previous, 01644); },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 1644, 0:0, another file\n"},
        TargetCase{"access_acl_kept",
                   [](const Layout& l) {
                     // The 0640 matches what the ACL itself implies, so the mode in the expected
                     // line is the same before and after the ACL is set.
                     put("cam.gif", pictures().previous, 0640);
                     give_acl("cam.gif");
                     static_cast<void>(l);
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0640, 0:0, another file, "
                   "ACL u::rw-,u:33:r--,g::r--,m::r--,o::---\n"},
        TargetCase{"user_attribute_kept",
                   [](const Layout&) {
                     put("cam.gif", pictures().previous, 0644);
                     give_user_attribute("cam.gif");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, another file, user.origin=camera1\n"},
        TargetCase{"empty_user_attribute_kept",
                   [](const Layout&) {
                     put("cam.gif", pictures().previous, 0644);
                     // Length 0 creates an attribute that exists but holds nothing. It has to be
                     // carried as well, so the expected line ends right after the equals sign;
                     // taking size 0 for "not there" would lose it.
                     must(::setxattr("cam.gif", "user.note", "", 0, 0), "empty attribute");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, another file, user.note=\n"},
        TargetCase{"attributes_and_acl_kept",
                   [](const Layout&) {
                     put("cam.gif", pictures().previous, 0640);
                     give_user_attribute("cam.gif");
                     must(::setxattr("cam.gif", "user.place", "door", 4, 0), "user attribute");
                     // Set last: it is the ACL that settles the final mode bits, and the two user
                     // attributes are independent of it.
                     give_acl("cam.gif");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0640, 0:0, another file, user.origin=camera1, "
                   "user.place=door, ACL u::rw-,u:33:r--,g::r--,m::r--,o::---\n"},
        TargetCase{"directory_default_acl_not_given_to_the_picture",
                   [](const Layout& l) {
                     put("cam.gif", pictures().previous, 0644);
                     // Given after the picture was made, so the picture has no ACL itself while
                     // the run's new file inherits one. The expected line shows none: the
                     // inherited ACL has to be taken away before the file takes the name.
                     give_default_acl(l.pictures);
                   },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 0644, 0:0, another file\n"},
        TargetCase{"access_acl_kept_in_a_directory_with_a_default_acl",
                   [](const Layout& l) {
                     // Here the default comes first, so cam.gif is born with an inherited ACL that
                     // give_acl() then replaces. The result must carry the picture's own entries,
                     // not the directory's.
                     give_default_acl(l.pictures);
                     put("cam.gif", pictures().previous, 0640);
                     give_acl("cam.gif");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0640, 0:0, another file, "
                   "ACL u::rw-,u:33:r--,g::r--,m::r--,o::---\n"},
        TargetCase{"other_attributes_not_carried",
                   [](const Layout&) {
                     put("cam.gif", pictures().previous, 0644);
                     // Root can set and list this name, so its absence from the expected line
                     // means that it was left behind, and that this alone does not prevent the
                     // replacement by rename.
                     must(::setxattr("cam.gif", "trusted.note", "x", 1, 0), "trusted attribute");
                   },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 0644, 0:0, another file\n"},
        TargetCase{.name = "picture_owned_by_the_id_of_the_invokers_group",
                   .set_up =
                       [](const Layout&) {
                         // The number 20 is the picture's owner here and the invoker's group in
                         // the run. The result must be 20:0, which catches a check that compares
                         // the owner with the group's id and then skips giving the file away.
                         put("cam.gif", pictures().previous, 0644, installed_group, 0);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 20:0, another file\n",
                   .group = installed_group},
        TargetCase{.name = "attribute_that_cannot_be_set",
                   .set_up =
                       [](const Layout&) {
                         put("cam.gif", pictures().previous, 0644);
                         // With setting made to fail, a new file could not carry this attribute.
                         // The picture is then written in place, and the attribute stays because
                         // the file stays.
                         give_user_attribute("cam.gif");
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after =
                       "cam.gif: new picture, 0644, 0:0, same file, user.origin=camera1\n",
                   .interference = {.syscall = SYS_fsetxattr, .error = EOPNOTSUPP}},
        TargetCase{.name = "attributes_that_cannot_be_listed",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_listxattr, .error = EIO}},
        TargetCase{.name = "filesystem_without_attributes",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .interference = {.syscall = SYS_listxattr, .error = ENOTSUP}},
        TargetCase{.name = "filesystem_without_acls",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .interference = {.syscall = SYS_fremovexattr, .error = ENOTSUP}},
        TargetCase{.name = "no_acl_to_take_away",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .interference = {.syscall = SYS_fremovexattr, .error = ENODATA}},
        TargetCase{.name = "inherited_acl_that_cannot_be_taken_away",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_fremovexattr, .error = EIO}},
        TargetCase{.name = "bind_mounted_picture",
                   .set_up =
                       [](const Layout& l) {
                         // Serves as the mount point only. Once covered, its 0644 is not seen any
                         // more, and the 0640 expected for cam.gif is that of the mounted file.
                         previous_picture(l);
                         put(l.elsewhere + "/real.gif", pictures().previous, 0640);
                         // Linux refuses to rename over a mount point, so the new picture has to
                         // be written through it. It then shows under both names, each still the
                         // same file.
                         must(::mount((l.elsewhere + "/real.gif").c_str(), "cam.gif", nullptr,
                                      MS_BIND, nullptr),
                              "bind mount");
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0640, 0:0, same file\n",
                   .elsewhere_after = "real.gif: new picture, 0640, 0:0, same file\n",
                   .private_mounts = true},
        // The new picture reaches the mounted one in place, on a filesystem of
        // 20 KiB: as much as fits, then the failure.
        TargetCase{.name = "bind_mounted_picture_on_a_full_filesystem",
                   .set_up =
                       [](const Layout& l) {
                         // Mounted before real.gif is written, so that the file lands on the small
                         // filesystem. Its 20 KiB are the 20480 bytes both names end up with,
                         // since a write in place cannot bring the previous picture back.
                         must(::mount("none", l.elsewhere.c_str(), "tmpfs", 0, "size=20k,mode=0755"),
                              "tmpfs");
                         previous_picture(l);
                         put(l.elsewhere + "/real.gif", pictures().previous, 0640);
                         must(::mount((l.elsewhere + "/real.gif").c_str(), "cam.gif", nullptr,
                                      MS_BIND, nullptr),
                              "bind mount");
                       },
                   .last_line = cannot_write + "No space left on device\n",
                   .pictures_after = "cam.gif: 20480 other bytes, 0640, 0:0, same file\n",
                   .elsewhere_after = "real.gif: 20480 other bytes, 0640, 0:0, same file\n",
                   .large = true,
                   .private_mounts = true},
        TargetCase{.name = "rename_across_filesystems",
                   .set_up = previous_picture,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_rename, .error = EXDEV}},
        TargetCase{.name = "longer_file_across_filesystems",
                   .set_up = [](const Layout&) { put("cam.gif", longer_file, 0644); },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_rename, .error = EXDEV}},
        TargetCase{.name = "rename_failing",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "Input/output error\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_rename, .error = EIO}},
        TargetCase{.name = "sync_failing",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "Input/output error\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_fsync, .error = EIO}},
        TargetCase{.name = "permission_bits_failing",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "Operation not permitted\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .interference = {.syscall = SYS_fchmod, .error = EPERM}},
        TargetCase{.name = "owner_failing_otherwise",
                   .set_up =
                       [](const Layout&) {
                         // Root's new file belongs to owner 0 while the picture belongs to 1000,
                         // so the run has to change the owner and meets the forced error. An
                         // input/output error ends the run and is not answered by writing in
                         // place.
                         put("cam.gif", pictures().previous, 0644, installed_owner, 0);
                       },
                   .last_line = cannot_write + "Input/output error\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 1000:0, same file\n",
                   .interference = {.syscall = SYS_fchown, .error = EIO}},
        TargetCase{.name = "picture_of_another_owner",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         // The directory would allow nobody a rename, but the new file would then
                         // belong to nobody instead of root. Mode 0666 lets the picture be written
                         // in place, which keeps 0:0.
                         put("cam.gif", pictures().previous, 0666);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0666, 0:0, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "picture_of_root_in_the_users_group",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         // The group already matches here and just the owner does not, which an
                         // ordinary user cannot hand to root; so this one is written in place too.
                         put("cam.gif", pictures().previous, 0666, 0, nobody);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0666, 0:65534, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "picture_of_the_user_in_roots_group",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         // The reverse of the case above: the owner matches, but nobody is not a
                         // member of group 0 and cannot give the new file to it.
                         put("cam.gif", pictures().previous, 0666, nobody, 0);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0666, 65534:0, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "directory_closed_to_the_invoker",
                   .set_up =
                       [](const Layout&) {
                         // The directory still belongs to root, so nobody cannot create a hidden
                         // file there. The picture itself is nobody's and writable, which leaves
                         // writing in place.
                         put("cam.gif", pictures().previous, 0644, nobody, nobody);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 65534:65534, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "picture_the_invoker_may_not_write",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         // The directory would permit a rename over a read-only file. The case
                         // demands that the picture's own mode is respected: the run fails and the
                         // picture stays as it was.
                         put("cam.gif", pictures().previous, 0444, nobody, nobody);
                       },
                   .last_line = cannot_write + "Permission denied\n",
                   .pictures_after = "cam.gif: previous picture, 0444, 65534:65534, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "mode_and_group_kept",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         // An owner may give a file to a group he belongs to. The run has group 20
                         // among its supplementary groups, so the new file can be made 65534:20
                         // and take the name by rename.
                         put("cam.gif", pictures().previous, 0640, nobody, installed_group);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0640, 65534:20, another file\n",
                   .as_nobody = true,
                   .groups = {installed_group}},
        TargetCase{"owner_and_group_given_by_root",
                   [](const Layout&) {
                     // Root may give the new file to anyone, so owner, group and the unusual mode
                     // 0604 must all reappear on a new file, without writing in place.
                     put("cam.gif", pictures().previous, 0604, installed_owner, installed_group);
                   },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 0604, 1000:20, another file\n"},
        TargetCase{"owner_given_by_root",
                   [](const Layout&) {
                     put("cam.gif", pictures().previous, 0644, installed_owner, 0);
                   },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 0644, 1000:0, another file\n"},
        TargetCase{.name = "new_name_under_umask_077",
                   .set_up = nullptr,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0600, 0:0, a new name\n",
                   .umask = 077}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that keeps reading the name while captures replace it, one
// after another, meets only whole pictures, never an empty or a partial one.
TEST(PictureReplacementPollingReader, MeetsOnlyWholePictures) {
  const Layout layout;
  // Puts a whole picture there before the reader starts, and makes the reference pictures on this
  // thread first, so the reader does not have to wait for them.
  previous_picture(layout);
  const std::string name = layout.pictures + "/cam.gif";
  std::atomic<bool> captures_done{false};
  // Plain variables suffice: the reader thread alone changes them while it runs, and this thread
  // looks at them after the join.
  long reads = 0;
  long broken = 0;
  std::string first_broken;
  std::thread reader([&] {
    while (!captures_done) {
      const std::string bytes = read_file(name);
      ++reads;
      // The increment is reached only for bytes that match neither picture, and the comparison
      // with 0 holds the first time alone. So broken counts every bad read, while first_broken
      // keeps the first.
      if (bytes != pictures().previous && bytes != pictures().fresh && broken++ == 0) {
        first_broken = contents(bytes);
      }
    }
  });
  RunOptions options;
  options.working_directory = layout.pictures;
  for (int capture = 0; capture < 20; ++capture) {
    std::vector<std::string> args = small;
    // Odd captures use brightness 150 and even ones 200, so each of the 20 runs replaces the
    // picture by the other one and the two accepted contents alternate.
    if (capture % 2 == 1) args.insert(args.end(), {"-b", "150"});
    args.insert(args.end(), {"-f", "cam.gif"});
    const ProgramResult run = run_program(layout.program, args, options);
    // Records the failure and goes on. Leaving the test here would destroy the reader while it is
    // still running, which ends the whole process.
    if (run.exit_status != 0) ADD_FAILURE() << run.out;
  }
  captures_done = true;
  reader.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; the first: " << first_broken;
  // Keeps the test from passing without having looked: with few reads, the moments of replacement
  // may simply not have been met.
  EXPECT_GT(reads, 1000) << "too few reads to tell";
  EXPECT_EQ(directory_entries(layout.pictures), std::vector<std::string>{"cam.gif"});
}

// How the invoker left a signal when it started the run.
enum class Left { as_default, ignored, blocked };

// By default a case expects the signal to end the run, with the previous picture left alone. The
// flags mark the departures from that.
struct SignalCase {
  const char* name;
  int signal;
  Left left = Left::as_default;
  // Also selects how long the shim holds the close: 300 ms when the run is to finish, 20 s when
  // the signal is to end it first.
  bool goes_on = false;       // the run carries on and ends well
  bool uncatchable = false;   // nothing can remove the new file before the process ends
  bool stdin_closed = false;  // so that the new file is descriptor 0
  std::string target = "cam.gif";
  bool stops = false;       // the run stops, and is continued once it has
  bool access_acl = false;  // the picture lets www-data read it
};

// Whether the process is stopped, as its state in /proc says.
bool stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program's name, which stands in parentheses and may itself
  // contain one, so the last ") " is searched: "12 (a) b) T 1" gives T. Without a match, as with
  // an empty text, the answer is false.
  const std::size_t state = stat.rfind(") ");
  return state != std::string::npos && stat.compare(state + 2, 1, "T") == 0;
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class PictureReplacementSignalWhileWriting : public ::testing::TestWithParam<SignalCase> {};

// The signal comes while the new picture sits in the stream's buffer, its
// close held up by a preloaded shim (the new file is then there, empty and
// private): the previous picture stays, and the new file goes with the
// process, which ends by that very signal, unless nothing could catch it.
// A signal the run does not end by lets it end well.
TEST_P(PictureReplacementSignalWhileWriting, LeavesThePreviousPicture) {
  const SignalCase& c = GetParam();
  const Layout layout;
  // The directory lists bare names, so a target of "./cam.gif" has to be looked for as "cam.gif".
  const std::string name = std::filesystem::path(c.target).filename().string();
  put(layout.pictures + "/" + name, pictures().previous, 0644);
  // After put(), because the ACL lowers the mode from 0644 to 0640, the value the expected lines
  // use in these cases.
  if (c.access_acl) give_acl(layout.pictures + "/" + name);
  const Inodes before = inodes_in(layout.pictures);
  const std::string seen = in_forked_child([&] {
    // Without /dev/null, a closed standard input stays closed.
    if (c.stdin_closed) {
      // Just these cases need root; the others run as any user, which is why the expected owner is
      // computed further down.
      if (::geteuid() != 0) return std::string("unavailable: a /dev of the test's own needs root");
      if (const std::string why = enter_private_mount_namespace(); !why.empty()) {
        return "unavailable: " + why;
      }
      if (const std::string why = mount_private_devices({"zero", "tty"}); !why.empty()) {
        return "unavailable: " + why;
      }
    }
    RunOptions options;
    options.working_directory = layout.pictures;
    // The shim is loaded ahead of the program's libraries. A program built with the address
    // sanitizer refuses to start when another library comes before the sanitizer's runtime, hence
    // the last setting.
    options.extra_environment = {"LD_PRELOAD=" STILLO_SLOW_CLOSE_PATH,
                                 "STILLO_SLOW_CLOSE_MS=" + std::string(c.goes_on ? "300" : "20000"),
                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    // Ignored signals and the signal mask both pass through an exec, so the program finds them as
    // a real invoker would have left them.
    if (c.left == Left::ignored) options.ignored_signals = {c.signal};
    if (c.left == Left::blocked) options.blocked_signals = {c.signal};
    options.limits = {{RLIMIT_CORE, 0}};  // a signal that dumps a core leaves none here
    if (c.stdin_closed) options.prepare_child = [] { return ::close(STDIN_FILENO) == 0; };
    std::vector<std::string> args = small;
    args.insert(args.end(), {"-f", c.target});
    RunningProgram program(layout.program, args, options);
    // The shim's own line after the passes' lines. It is the point of synchronisation: once it has
    // arrived, the run is inside the close and the new file exists, so the signal cannot come too
    // early.
    const std::string closing = pictures().lines + "closing\n";
    const std::string arrived = program.read_until(closing);
    // A run that printed something else, or ended early, is reported as text, which then fails the
    // comparison with the output in view.
    if (arrived != closing) return "out before the signal: " + arrived;
    // Has to be taken before the signal, while the run is held in the close: it shows the hidden
    // file beside the untouched picture.
    std::string report = "while writing:\n" + describe(layout.pictures, before);
    if (::kill(program.pid(), c.signal) != 0) return std::string("no signal sent");
    // The stop must have been seen before SIGCONT is sent, because a SIGCONT that comes first
    // discards a stop still pending and the case would not test a stopped run.
    if (c.stops) {
      // A run that ended before the stop came needs no continuing.
      while (!stopped(program.pid()) && !program.has_ended()) std::this_thread::yield();
      if (!program.has_ended() && ::kill(program.pid(), SIGCONT) != 0) {
        return std::string("no SIGCONT sent");
      }
    }
    const ProgramResult run = program.finish();
    // The part up to the shim's line has been checked already and is cut off, so a run ended by
    // the signal shows nothing between "out: " and its status.
    report += "out: " + run.out.substr(closing.size()) + "status " +
              std::to_string(run.exit_status) + ", signal " + std::to_string(run.end_signal) +
              "\nerr: " + run.err + "\nafter:\n" + describe(layout.pictures, before);
    return report;
  });
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  const std::string mine = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
  // The ACL sets the group bits to its mask, 0640; while the new file is
  // written, its mask and other entries keep the named user out.
  const std::string mode = c.access_acl ? "0640" : "0644";
  const std::string acl = c.access_acl ? ", ACL u::rw-,u:33:r--,g::r--,m::r--,o::---" : "";
  // The named user's r-- is still written in the entry, but a mask of --- takes its effect away.
  // The mask also stands for the group bits, which is why the file shows as 0600.
  const std::string masked_acl = c.access_acl ? ", ACL u::rw-,u:33:r--,g::r--,m::---,o::---" : "";
  const std::string kept =
      name + ": previous picture, " + mode + ", " + mine + ", same file" + acl + "\n";
  // The hidden name is cut where the name is too long for it to fit.
  const std::string hidden = "." + name.substr(0, 247) + ".??????: empty, 0600, " + mine +
                             ", a new name" + masked_acl + "\n";
  // A run ended by a signal has no exit status of its own and reports -1 with the signal's number.
  // Expecting that very number rules out a handler that cleans up and then exits normally.
  const std::string ending = c.goes_on ? "Wrote file.." + c.target + "\nstatus 0, signal 0"
                                       : "status -1, signal " + std::to_string(c.signal);
  // Three endings: the new picture as another file, the hidden file left beside the old picture
  // after an uncatchable signal, or the old picture alone. The hidden line comes first because a
  // dot sorts before letters.
  const std::string after =
      c.goes_on ? name + ": new picture, " + mode + ", " + mine + ", another file" + acl + "\n"
      : c.uncatchable ? hidden + kept
                      : kept;
  EXPECT_EQ(seen,
            "while writing:\n" + hidden + kept + "out: " + ending + "\nerr: \nafter:\n" + after);
}

// The fatal signals expect the hidden file to be gone, SIGKILL excepted, as it lets no handler
// run. SIGSTOP cannot be caught either, but it merely pauses the run, which completes once
// continued.
INSTANTIATE_TEST_SUITE_P(
    Cases, PictureReplacementSignalWhileWriting,
    ::testing::Values(
        SignalCase{.name = "term", .signal = SIGTERM}, SignalCase{.name = "int", .signal = SIGINT},
        SignalCase{.name = "hup", .signal = SIGHUP}, SignalCase{.name = "quit", .signal = SIGQUIT},
        SignalCase{.name = "usr1", .signal = SIGUSR1},
        SignalCase{.name = "usr2", .signal = SIGUSR2},
        SignalCase{.name = "alrm", .signal = SIGALRM},
        SignalCase{.name = "xcpu", .signal = SIGXCPU},
        SignalCase{.name = "vtalrm", .signal = SIGVTALRM},
        SignalCase{.name = "prof", .signal = SIGPROF}, SignalCase{.name = "io", .signal = SIGIO},
        SignalCase{.name = "pwr", .signal = SIGPWR}, SignalCase{.name = "sys", .signal = SIGSYS},
        SignalCase{.name = "abrt", .signal = SIGABRT},
        SignalCase{.name = "segv", .signal = SIGSEGV},
        SignalCase{.name = "rtmin", .signal = SIGRTMIN},
        SignalCase{.name = "rtmax", .signal = SIGRTMAX},
        SignalCase{.name = "kill", .signal = SIGKILL, .uncatchable = true},
        SignalCase{
            .name = "hup_left_ignored", .signal = SIGHUP, .left = Left::ignored, .goes_on = true},
        SignalCase{
            .name = "term_left_blocked", .signal = SIGTERM, .left = Left::blocked, .goes_on = true},
        // The program itself ignores these two: a write then fails instead.
        SignalCase{.name = "pipe", .signal = SIGPIPE, .goes_on = true},
        SignalCase{.name = "xfsz", .signal = SIGXFSZ, .goes_on = true},
        // Signals that end no process: the run goes on as if none had come.
        SignalCase{.name = "winch", .signal = SIGWINCH, .goes_on = true},
        SignalCase{.name = "chld", .signal = SIGCHLD, .goes_on = true},
        SignalCase{.name = "urg", .signal = SIGURG, .goes_on = true},
        SignalCase{.name = "cont", .signal = SIGCONT, .goes_on = true},
        SignalCase{.name = "tstp", .signal = SIGTSTP, .goes_on = true, .stops = true},
        SignalCase{.name = "stop", .signal = SIGSTOP, .goes_on = true, .stops = true},
        SignalCase{.name = "ttin", .signal = SIGTTIN, .goes_on = true, .stops = true},
        SignalCase{.name = "ttou", .signal = SIGTTOU, .goes_on = true, .stops = true},
        SignalCase{
            .name = "term_with_a_name_of_255_bytes", .signal = SIGTERM, .target = long_name(255)},
        SignalCase{
            .name = "term_with_a_directory_in_the_name", .signal = SIGTERM, .target = "./cam.gif"},
        SignalCase{.name = "term_with_an_access_acl", .signal = SIGTERM, .access_acl = true},
        SignalCase{.name = "hup_left_ignored_with_an_access_acl",
                   .signal = SIGHUP,
                   .left = Left::ignored,
                   .goes_on = true,
                   .access_acl = true},
        SignalCase{.name = "term_with_the_new_file_on_descriptor_0",
                   .signal = SIGTERM,
                   .stdin_closed = true}),
    [](const auto& info) { return std::string(info.param.name); });

// In this process, prepare alone, as the capture run calls it before the
// camera is touched: its verdict (the errno the writing would meet, or
// going on with a new file or in place) and every entry of the directory
// right after it. Nothing of a picture to be written in place is changed
// yet, a FIFO is not opened, and a new file is there, empty and private.
struct PrepareCase {
  const char* name;
  std::function<void(const Layout&)> set_up;  // in "pictures"
  std::string target;
  // Either "a new file", "in place", or the system's text for the errno that prepare() returned.
  std::string verdict;
  std::string pictures_after;
  bool as_nobody = false;
};

void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class PictureReplacementPrepare : public ::testing::TestWithParam<PrepareCase> {};

// Stops between the decision and the writing, so that the directory can be looked at while nothing
// of a picture has been sent. The whole-run cases cannot show this moment.
TEST_P(PictureReplacementPrepare, DecidesWithoutChangingThePicture) {
  const PrepareCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "files of other owners and nobody's runs need root";
  static_cast<void>(pictures());
  const Layout layout;
  // The child may change its directory, user and umask for good, which the test process could not
  // undo after giving up root.
  const std::string seen = in_forked_child([&] {
    if (::chdir(layout.pictures.c_str()) != 0) return std::string("no way into pictures");
    if (c.set_up) c.set_up(layout);
    // Taken while still root, before the change of user.
    const Inodes before = inodes_in(layout.pictures);
    // The order is forced: the supplementary groups and the group can be changed only with root's
    // rights, which the last call gives away.
    if (c.as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                        ::setresuid(nobody, nobody, nobody) != 0)) {
      return std::string("cannot become nobody");
    }
    // The umask can be read just by setting it, so it is replaced and put back at once. The same
    // is done after prepare(), which must leave the mask as it found it.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // Lives until the returned text has been built. An object destroyed earlier would remove its
    // new file, and the description would miss the hidden entry the cases expect.
    stillo::PictureReplacement picture;
    const int reason = picture.prepare(c.target);
    const mode_t mask_after = ::umask(mask);
    // strerror() turns the errno into the words a run prints after "cannot write", so the verdicts
    // here and the messages of the whole runs can be compared.
    const std::string verdict = reason != 0          ? std::strerror(reason)
                                : picture.in_place() ? "in place"
                                                     : "a new file";
    return verdict + (mask_after == mask ? ", umask as it was" : ", umask changed") + "\n" +
           describe(layout.pictures, before);
  });
  EXPECT_EQ(seen, c.verdict + ", umask as it was\n" + c.pictures_after);
  // A path too long to be named from the root goes by its relative name.
  in_forked_child([&] {
    // A second child, so that the change of directory does not reach the test process. Cases
    // without the deep directory come through here too; removing what is not there is no error.
    if (::chdir(layout.pictures.c_str()) == 0) std::filesystem::remove_all(std::string(200, 'd'));
    return std::string();
  });
}

// The line expected wherever prepare() decides on a new file beside an existing picture: that
// picture is not touched yet.
const std::string previous_kept = "cam.gif: previous picture, 0644, 0:0, same file\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureReplacementPrepare,
    ::testing::Values(
        PrepareCase{"existing_picture", previous_picture, "cam.gif", "a new file",
                    ".cam.gif.??????: empty, 0600, 0:0, a new name\n" + previous_kept},
        PrepareCase{"new_name", nullptr, "cam.gif", "a new file",
                    ".cam.gif.??????: empty, 0600, 0:0, a new name\n"},
        PrepareCase{"link_to_a_name_ending_in_a_slash",
                    [](const Layout&) { must(::symlink("missing/", "cam.gif"), "link"); },
                    "cam.gif", "in place", "cam.gif: link to missing/, same file\n"},
        PrepareCase{"picture_with_two_links",
                    [](const Layout& l) {
                      previous_picture(l);
                      // The second name settles on writing in place already at this point, so no
                      // hidden file may appear, and both names still show the previous picture.
                      must(::link("cam.gif", "copy.gif"), "hard link");
                    },
                    "cam.gif", "in place",
                    "cam.gif: previous picture, 0644, 0:0, same file, 2 links\n"
                    "copy.gif: previous picture, 0644, 0:0, same file, 2 links\n"},
        PrepareCase{"fifo_without_a_reader",
                    [](const Layout&) { must(::mkfifo("cam.gif", 0644), "fifo"); }, "cam.gif",
                    "in place", "cam.gif: fifo, 0644, 0:0, same file\n"},
        PrepareCase{"a_directory", [](const Layout&) { must(::mkdir("sub", 0755), "directory"); },
                    "sub", "Is a directory", "sub: directory, 0755, 0:0, same file\n"},
        PrepareCase{"empty_name", nullptr, "", "No such file or directory", ""},
        PrepareCase{"missing_directory", nullptr, "nodir/cam.gif", "No such file or directory", ""},
        PrepareCase{"name_ending_in_a_slash", nullptr, "missing/", "Is a directory", ""},
        PrepareCase{"one_character_name_ending_in_a_slash", nullptr, "m/", "Is a directory", ""},
        PrepareCase{"name_ending_in_a_slash_in_another_directory", nullptr, "../elsewhere/missing/",
                    "Is a directory", ""},
        PrepareCase{"name_ending_in_a_slash_below_a_missing_directory", nullptr, "nodir/missing/",
                    "No such file or directory", ""},
        PrepareCase{"name_ending_in_a_slash_below_a_missing_directory_elsewhere", nullptr,
                    "../nodir/missing/", "No such file or directory", ""},
        PrepareCase{"name_ending_in_a_slash_below_a_missing_one_character_directory", nullptr,
                    "n/missing/", "No such file or directory", ""},
        PrepareCase{.name = "name_ending_in_a_slash_in_a_directory_closed_to_the_invoker",
                    .set_up = nullptr,
                    .target = "missing/",
                    .verdict = "Is a directory",
                    .pictures_after = "",
                    .as_nobody = true},
        PrepareCase{"chain_of_41_links", [](const Layout&) { chain_of_links(41); }, "cam.gif",
                    "Too many levels of symbolic links",
                    "cam.gif: link to ../elsewhere/link2, same file\n"},
        PrepareCase{.name = "picture_the_invoker_may_not_write",
                    .set_up =
                        [](const Layout& l) {
                          own(l.pictures, nobody);
                          // The refusal must come from prepare() itself, before any picture is
                          // taken, although nobody could create a hidden file in this directory.
                          put("cam.gif", pictures().previous, 0444, nobody, nobody);
                        },
                    .target = "cam.gif",
                    .verdict = "Permission denied",
                    .pictures_after = "cam.gif: previous picture, 0444, 65534:65534, same file\n",
                    .as_nobody = true},
        PrepareCase{
            .name = "picture_in_a_directory_closed_to_the_invoker",
            .set_up =
                [](const Layout&) { put("cam.gif", pictures().previous, 0644, nobody, nobody); },
            .target = "cam.gif",
            .verdict = "in place",
            .pictures_after = "cam.gif: previous picture, 0644, 65534:65534, same file\n",
            .as_nobody = true},
        PrepareCase{.name = "new_name_in_a_directory_closed_to_the_invoker",
                    .set_up = nullptr,
                    .target = "cam.gif",
                    .verdict = "Permission denied",
                    .pictures_after = "",
                    .as_nobody = true},
        PrepareCase{"new_name_too_long_for_a_hidden_one",
                    [](const Layout&) { std::filesystem::create_directories(deep_directory); },
                    deep_name, "in place",
                    std::string(200, 'd') + ": directory, 0755, 0:0, same file\n"},
        PrepareCase{
            .name = "new_name_too_long_for_a_hidden_one_in_a_closed_directory",
            .set_up = [](const Layout&) { std::filesystem::create_directories(deep_directory); },
            .target = deep_name,
            .verdict = "Permission denied",
            .pictures_after = std::string(200, 'd') + ": directory, 0755, 0:0, same file\n",
            .as_nobody = true}),
    [](const auto& info) { return std::string(info.param.name); });

// In this process, as the capture run uses it: while the new file waits for
// its name, a signal that would end the process is caught (so that it can
// remove the file first), and every other one is left as it was found, a
// signal left ignored among them; afterwards every action is the one found,
// whether the file took its name or was abandoned.
enum class Ending { completed, abandoned, refused };

struct ActionsCase {
  const char* name;
  // Chooses how the object in the test ends: by complete(), by being destroyed without it, or by a
  // prepare() that fails and never makes a file.
  Ending ending;
};

void PrintTo(const ActionsCase& c, std::ostream* os) { *os << c.name; }

class PictureReplacementSignalActions : public ::testing::TestWithParam<ActionsCase> {};

// "caught" where the action is the replacement's, else "as found"; one
// line per signal.
std::string actions_against(const std::vector<struct sigaction>& found) {
  std::string text;
  // The vector is indexed by the signal's number and element 0 is unused, so it needs NSIG
  // elements. The loop stops before NSIG, which is one more than the highest signal.
  for (int s = 1; s < NSIG; ++s) {
    // Zeroed first because the call fails for the two signals the C library keeps back. The struct
    // then still reads as the default action, as does the one in found, and they count as
    // unchanged.
    struct sigaction now {};
    ::sigaction(s, nullptr, &now);
    // Compares the handler alone, which is enough to tell an installed one from the default or
    // from ignoring; flags and masks are not looked at.
    const bool same = now.sa_handler == found[s].sa_handler;
    text += std::to_string(s) + (same ? " as found\n" : " caught\n");
  }
  return text;
}

TEST_P(PictureReplacementSignalActions, AreCaughtWhileTheNewFileWaitsAndGivenBackAfter) {
  const std::string seen = in_forked_child([&] {
    // As an invoker can leave them: one that would end the process, and one
    // that would stop it (a shell's background job).
    ::signal(SIGUSR1, SIG_IGN);
    ::signal(SIGTSTP, SIG_IGN);
    std::vector<struct sigaction> found(NSIG);
    // Recorded after the two signals were set to be ignored, so that "as found" means ignored for
    // them. Restoring the default instead would be noticed.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, nullptr, &found[s]);
    const TempDir dir;
    std::string text;
    {
      // The inner block ends the object's life before the second check, so both the completed and
      // the abandoned case are examined after its destructor has run.
      stillo::PictureReplacement picture;
      if (GetParam().ending == Ending::refused) {
        // An unexpected verdict returns the text so far, here empty, which fails the comparison.
        // Otherwise the actions are checked with the object still alive: a refused prepare() must
        // not have left a handler behind.
        if (picture.prepare(dir.file("nodir/cam.gif")) != ENOENT) return text;
        return "after:\n" + actions_against(found);
      }
      if (picture.prepare(dir.file("cam.gif")) != 0 || picture.in_place()) return text;
      // The file has been made and has not yet taken its name, the period in which the handlers
      // have to be in place.
      text = "waiting:\n" + actions_against(found);
      const int fd = picture.writer_descriptor();
      // The three bytes merely give the file some content. The descriptor is closed here, before
      // complete(), as a stream that owns it would do.
      if (fd < 0 || ::write(fd, "GIF", 3) != 3 || ::close(fd) != 0) return text;
      // Skipped for the abandoned case, where the destructor at the end of this block has to give
      // the actions back by itself.
      if (GetParam().ending == Ending::completed && picture.complete() != 0) return text;
    }
    return text + "after:\n" + actions_against(found);
  });
  // Those whose default action lets the process go on, the two no handler
  // can catch, and the two the C library keeps for itself.
  const std::vector<int> left = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH,
                                 SIGTSTP, SIGTTIN, SIGTTOU, 32,      33,     SIGUSR1};
  std::string waiting;
  std::string after;
  for (int s = 1; s < NSIG; ++s) {
    // SIGUSR1 would normally be caught, but it was ignored beforehand and so belongs to the
    // signals left alone, together with those that end no process.
    const bool kept = std::find(left.begin(), left.end(), s) != left.end();
    waiting += std::to_string(s) + (kept ? " as found\n" : " caught\n");
    after += std::to_string(s) + " as found\n";
  }
  // A refused prepare() never reaches the waiting stage, so the child reports the second part
  // alone.
  if (GetParam().ending == Ending::refused) waiting.clear();
  EXPECT_EQ(seen, (waiting.empty() ? "" : "waiting:\n" + waiting) + "after:\n" + after);
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureReplacementSignalActions,
                         ::testing::Values(ActionsCase{"completed", Ending::completed},
                                           ActionsCase{"abandoned", Ending::abandoned},
                                           ActionsCase{"refused", Ending::refused}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
