// Whole runs of stillo-sim against a picture that is already there, or a
// name that is something else: the exact output and status, what the name
// holds afterwards (the previous picture, or the whole new one) and every
// entry of the directories involved, so that nothing else is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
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

const std::vector<std::string> small = {"stillo-sim", "-x", "80", "-y", "60"};

struct Pictures {
  std::string previous;     // 80 x 60 at brightness 150
  std::string fresh;        // what each run below writes: 80 x 60 at brightness 200
  std::string lines;        // what such a run prints before its last line
  std::string large_lines;  // the same for a run at the default 320 x 240
};

const Pictures& pictures() {
  static const Pictures made = [] {
    TempDir dir;
    RunOptions options;
    options.working_directory = dir.path();
    std::vector<std::string> before = small;
    before.insert(before.end(), {"-b", "150", "-f", "previous.gif"});
    std::vector<std::string> after = small;
    after.insert(after.end(), {"-f", "fresh.gif"});
    const ProgramResult first = run_program(STILLO_SIM_PATH, before, options);
    const ProgramResult second = run_program(STILLO_SIM_PATH, after, options);
    const ProgramResult large =
        run_program(STILLO_SIM_PATH, {"stillo-sim", "-f", "large.gif"}, options);
    Pictures p{read_file(dir.file("previous.gif")), read_file(dir.file("fresh.gif")), second.out,
               large.out};
    const std::string last = "Wrote file..fresh.gif\n";
    const std::string large_last = "Wrote file..large.gif\n";
    if (first.exit_status != 0 || second.exit_status != 0 || large.exit_status != 0 ||
        !p.lines.ends_with(last) || !p.large_lines.ends_with(large_last) || p.previous == p.fresh ||
        p.previous.empty()) {
      throw std::runtime_error("the reference runs failed: " + first.out + second.out + large.out);
    }
    p.lines.resize(p.lines.size() - last.size());
    p.large_lines.resize(p.large_lines.size() - large_last.size());
    return p;
  }();
  return made;
}

// One case's directories: the program (a copy any user may run), "pictures",
// where the run starts, and "elsewhere".
struct Layout {
  TempDir root;
  std::string program = root.file("stillo-sim");
  std::string pictures = root.file("pictures");
  std::string elsewhere = root.file("elsewhere");
  Layout() {
    if (::chmod(root.path().c_str(), 0755) != 0 || ::mkdir(pictures.c_str(), 0755) != 0 ||
        ::mkdir(elsewhere.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot lay out " + root.path());
    }
    copy_executable(STILLO_SIM_PATH, program);
  }
};

void put(const std::string& path, const std::string& bytes, mode_t mode, uid_t owner = ::geteuid(),
         gid_t group = ::getegid()) {
  { std::ofstream(path, std::ios::binary) << bytes; }
  if (::chown(path.c_str(), owner, group) != 0 || ::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set up " + path);
  }
}

// For the set-up's system calls, which return 0 on success.
void must(int result, const std::string& what) {
  if (result != 0) throw std::runtime_error("cannot set up: " + what);
}

void own(const std::string& path, uid_t owner) {
  if (::chown(path.c_str(), owner, owner) != 0) throw std::runtime_error("cannot chown " + path);
}

using Inodes = std::map<std::string, ino_t>;

Inodes inodes_in(const std::string& dir) {
  Inodes inodes;
  for (const std::string& name : directory_entries(dir)) {
    struct stat info {};
    if (::lstat((dir + "/" + name).c_str(), &info) == 0) inodes[name] = info.st_ino;
  }
  return inodes;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string contents(const std::string& bytes) {
  if (bytes == pictures().previous) return "previous picture";
  if (bytes == pictures().fresh) return "new picture";
  if (bytes.empty()) return "empty";
  return std::to_string(bytes.size()) + " other bytes";
}

// One line per entry of dir: what it is and holds, its mode and owner, and
// whether it is the file that had this name before. The random part of a
// hidden name shows as "??????".
std::string describe(const std::string& dir, const Inodes& before) {
  std::string text;
  for (std::string name : directory_entries(dir)) {
    const std::string path = dir + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    const auto was = before.find(name);
    const std::string identity = was == before.end()          ? "a new name"
                                 : was->second == info.st_ino ? "same file"
                                                              : "another file";
    if (name.starts_with(".") && name.size() > 7) name.replace(name.size() - 6, 6, "??????");
    text += name + ": ";
    if (S_ISLNK(info.st_mode)) {
      text += "link to " + std::filesystem::read_symlink(path).string() + ", " + identity + "\n";
      continue;
    }
    text += S_ISFIFO(info.st_mode) ? "fifo" : contents(read_file(path));
    text += ", " + octal(info.st_mode) + ", " + std::to_string(info.st_uid) + ":" +
            std::to_string(info.st_gid) + ", " + identity;
    if (info.st_nlink > 1) text += ", " + std::to_string(info.st_nlink) + " links";
    text += "\n";
  }
  return text;
}

struct TargetCase {
  const char* name;
  std::function<void(const Layout&)> set_up;
  std::string last_line;       // after the passes' lines
  std::string pictures_after;  // describe() of "pictures"
  std::string elsewhere_after = "";
  std::string target = "cam.gif";
  bool as_nobody = false;
  std::vector<unsigned> groups = {};
  mode_t umask = 022;
  unsigned long file_size_limit = 0;
  bool large = false;  // the run takes the default 320 x 240
  // "pictures" is a 20 KiB tmpfs: room for the previous picture, not for a
  // 320 x 240 one (28 KB)
  bool disk_full = false;
  bool fifo_reader = false;       // a reader takes what reaches pictures/cam.gif
  std::string descriptor_3 = "";  // the run starts with this entry of pictures open as 3
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

// Runs the case and reports what it saw; "unavailable: ..." where the case
// cannot be made here. Runs in a child of its own: a tmpfs is mounted in a
// private mount namespace.
std::string observe(const TargetCase& c, const Layout& layout) {
  if (c.disk_full) {
    if (const std::string why = enter_private_mount_namespace(); !why.empty()) {
      return "unavailable: " + why;
    }
    if (::mount("none", layout.pictures.c_str(), "tmpfs", 0, "size=20k,mode=0755") != 0) {
      return std::string("unavailable: a private tmpfs cannot be mounted here: ") +
             std::strerror(errno);
    }
  }
  if (c.set_up) c.set_up(layout);
  const Inodes pictures_before = inodes_in(layout.pictures);
  const Inodes elsewhere_before = inodes_in(layout.elsewhere);
  struct stat device_before {};
  ::lstat(c.target.c_str(), &device_before);

  std::string fifo_read;
  std::thread reader;
  const std::string fifo = layout.pictures + "/cam.gif";
  if (c.fifo_reader) {
    reader = std::thread([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char buffer[4096];
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        fifo_read.append(buffer, static_cast<std::size_t>(n));
      }
      if (fd >= 0) ::close(fd);
    });
  }
  RunOptions options;
  options.working_directory = layout.pictures;
  if (c.as_nobody) options.run_as_uid = nobody;
  options.supplementary_groups = c.groups;
  if (c.file_size_limit != 0) options.limits = {{RLIMIT_FSIZE, c.file_size_limit}};
  const mode_t mask = c.umask;
  const std::string descriptor_3 =
      c.descriptor_3.empty() ? "" : layout.pictures + "/" + c.descriptor_3;
  options.prepare_child = [mask, descriptor_3] {
    ::umask(mask);
    if (descriptor_3.empty()) return true;
    // Read and write: a FIFO opened so does not wait for a reader.
    const int fd = ::open(descriptor_3.c_str(), O_RDWR);
    return fd >= 0 && ::dup2(fd, 3) == 3;
  };
  std::vector<std::string> args = c.large ? std::vector<std::string>{"stillo-sim"} : small;
  args.insert(args.end(), {"-f", c.target});
  const ProgramResult run = run_program(layout.program, args, options);
  if (c.fifo_reader) {
    // Lets a reader go that no writer ever came to.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    reader.join();
  }

  const std::string& lines = c.large ? pictures().large_lines : pictures().lines;
  std::string seen =
      run.out.starts_with(lines) ? "out: " + run.out.substr(lines.size()) : "whole out: " + run.out;
  seen += "status: " + std::to_string(run.exit_status) + "\nerr: " + run.err + "\n";
  seen += "pictures/\n" + describe(layout.pictures, pictures_before);
  seen += "elsewhere/\n" + describe(layout.elsewhere, elsewhere_before);
  if (c.fifo_reader) seen += "the reader read: " + contents(fifo_read) + "\n";
  if (c.target == "/dev/null") {
    struct stat device {};
    ::lstat(c.target.c_str(), &device);
    seen += c.target + ": " + (S_ISCHR(device.st_mode) ? "character device " : "not a device ") +
            std::to_string(major(device.st_rdev)) + "," + std::to_string(minor(device.st_rdev)) +
            (device.st_ino == device_before.st_ino ? ", same file" : ", another file");
    const std::string hidden = "." + std::filesystem::path(c.target).filename().string() + ".";
    for (const std::string& name : directory_entries("/dev")) {
      if (name.starts_with(hidden)) seen += ", beside it " + name;
    }
    seen += "\n";
  }
  return seen;
}

class Target : public ::testing::TestWithParam<TargetCase> {};

TEST_P(Target, IsReplacedWholeOrWrittenInPlaceOrKept) {
  const TargetCase& c = GetParam();
  if (::geteuid() != 0)
    GTEST_SKIP() << "files of other owners, a tmpfs and nobody's runs need root";
  static_cast<void>(pictures());
  const Layout layout;
  const std::string seen = in_forked_child([&] { return observe(c, layout); });
  if (seen.starts_with("unavailable: ")) GTEST_SKIP() << seen.substr(13);
  const int status = c.last_line.starts_with("Wrote file..") ? 0 : 1;
  std::string expected = "out: " + c.last_line + "status: " + std::to_string(status) +
                         "\nerr: \npictures/\n" + c.pictures_after + "elsewhere/\n" +
                         c.elsewhere_after;
  if (c.fifo_reader) expected += "the reader read: new picture\n";
  if (c.target == "/dev/null") expected += "/dev/null: character device 1,3, same file\n";
  EXPECT_EQ(seen, expected);
}

void previous_picture(const Layout& l) { put(l.pictures + "/cam.gif", pictures().previous, 0644); }

const std::string cannot_write = "stillo-sim: Error: cannot write cam.gif: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, Target,
    ::testing::Values(
        TargetCase{"new_name", nullptr, "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, a new name\n"},
        TargetCase{"existing_picture", previous_picture, "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, another file\n"},
        TargetCase{.name = "disk_full",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "No space left on device\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .large = true,
                   .disk_full = true},
        TargetCase{.name = "file_size_limit",
                   .set_up = previous_picture,
                   .last_line = cannot_write + "File too large\n",
                   .pictures_after = "cam.gif: previous picture, 0644, 0:0, same file\n",
                   .file_size_limit = 1024},
        TargetCase{.name = "null_device",
                   .set_up = nullptr,
                   .last_line = "Wrote file../dev/null\n",
                   .pictures_after = "",
                   .target = "/dev/null"},
        TargetCase{.name = "fifo_with_a_reader",
                   .set_up =
                       [](const Layout& l) {
                         must(::mkfifo((l.pictures + "/cam.gif").c_str(), 0644), "fifo");
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: fifo, 0644, 0:0, same file\n",
                   .fifo_reader = true},
        TargetCase{"link_to_a_picture_elsewhere",
                   [](const Layout& l) {
                     put(l.elsewhere + "/real.gif", pictures().previous, 0640);
                     must(::symlink("../elsewhere/real.gif", (l.pictures + "/cam.gif").c_str()),
                          "link");
                   },
                   "Wrote file..cam.gif\n", "cam.gif: link to ../elsewhere/real.gif, same file\n",
                   "real.gif: new picture, 0640, 0:0, another file\n"},
        TargetCase{"link_to_no_file_yet",
                   [](const Layout& l) {
                     must(::symlink("../elsewhere/new.gif", (l.pictures + "/cam.gif").c_str()),
                          "link");
                   },
                   "Wrote file..cam.gif\n", "cam.gif: link to ../elsewhere/new.gif, same file\n",
                   "new.gif: new picture, 0644, 0:0, a new name\n"},
        // As `-f /dev/fd/3 3>&1 | command` sends the picture down a pipe; named
        // here where /dev/fd leads, as a minimal root may have no /dev/fd.
        TargetCase{.name = "descriptor_of_a_fifo",
                   .set_up =
                       [](const Layout& l) {
                         must(::mkfifo((l.pictures + "/pipe").c_str(), 0644), "fifo");
                       },
                   .last_line = "Wrote file../proc/self/fd/3\n",
                   .pictures_after = "pipe: fifo, 0644, 0:0, same file\n",
                   .target = "/proc/self/fd/3",
                   .descriptor_3 = "pipe"},
        TargetCase{.name = "descriptor_of_a_picture",
                   .set_up = previous_picture,
                   .last_line = "Wrote file../proc/self/fd/3\n",
                   .pictures_after = "cam.gif: new picture, 0644, 0:0, another file\n",
                   .target = "/proc/self/fd/3",
                   .descriptor_3 = "cam.gif"},
        TargetCase{"two_hard_links",
                   [](const Layout& l) {
                     previous_picture(l);
                     must(::link((l.pictures + "/cam.gif").c_str(),
                                 (l.pictures + "/copy.gif").c_str()),
                          "hard link");
                   },
                   "Wrote file..cam.gif\n",
                   "cam.gif: new picture, 0644, 0:0, same file, 2 links\n"
                   "copy.gif: new picture, 0644, 0:0, same file, 2 links\n"},
        TargetCase{.name = "picture_of_another_owner",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         put(l.pictures + "/cam.gif", pictures().previous, 0666);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0666, 0:0, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "directory_closed_to_the_invoker",
                   .set_up =
                       [](const Layout& l) {
                         put(l.pictures + "/cam.gif", pictures().previous, 0644, nobody, nobody);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0644, 65534:65534, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "picture_the_invoker_may_not_write",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         put(l.pictures + "/cam.gif", pictures().previous, 0444, nobody, nobody);
                       },
                   .last_line = cannot_write + "Permission denied\n",
                   .pictures_after = "cam.gif: previous picture, 0444, 65534:65534, same file\n",
                   .as_nobody = true},
        TargetCase{.name = "mode_and_group_kept",
                   .set_up =
                       [](const Layout& l) {
                         own(l.pictures, nobody);
                         put(l.pictures + "/cam.gif", pictures().previous, 0640, nobody,
                             installed_group);
                       },
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0640, 65534:20, another file\n",
                   .as_nobody = true,
                   .groups = {installed_group}},
        TargetCase{"owner_and_group_given_by_root",
                   [](const Layout& l) {
                     put(l.pictures + "/cam.gif", pictures().previous, 0604, installed_owner,
                         installed_group);
                   },
                   "Wrote file..cam.gif\n", "cam.gif: new picture, 0604, 1000:20, another file\n"},
        TargetCase{.name = "new_name_under_umask_077",
                   .set_up = nullptr,
                   .last_line = "Wrote file..cam.gif\n",
                   .pictures_after = "cam.gif: new picture, 0600, 0:0, a new name\n",
                   .umask = 077}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that keeps reading the name while captures replace it, one
// after another, meets only whole pictures, never an empty or a partial one.
TEST(PollingReader, MeetsOnlyWholePictures) {
  const Layout layout;
  previous_picture(layout);
  const std::string name = layout.pictures + "/cam.gif";
  std::atomic<bool> captures_done{false};
  long reads = 0;
  long broken = 0;
  std::string first_broken;
  std::thread reader([&] {
    while (!captures_done) {
      const std::string bytes = read_file(name);
      ++reads;
      if (bytes != pictures().previous && bytes != pictures().fresh && broken++ == 0) {
        first_broken = contents(bytes);
      }
    }
  });
  RunOptions options;
  options.working_directory = layout.pictures;
  for (int capture = 0; capture < 20; ++capture) {
    std::vector<std::string> args = small;
    if (capture % 2 == 1) args.insert(args.end(), {"-b", "150"});
    args.insert(args.end(), {"-f", "cam.gif"});
    const ProgramResult run = run_program(layout.program, args, options);
    if (run.exit_status != 0) ADD_FAILURE() << run.out;
  }
  captures_done = true;
  reader.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; the first: " << first_broken;
  EXPECT_GT(reads, 1000) << "too few reads to tell";
  EXPECT_EQ(directory_entries(layout.pictures), std::vector<std::string>{"cam.gif"});
}

struct SignalCase {
  const char* name;
  int signal;
  bool ignored;      // left ignored by the invoker, as nohup leaves SIGHUP
  bool uncatchable;  // nothing can remove the new file before the process ends
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SignalWhileWriting : public ::testing::TestWithParam<SignalCase> {};

// The signal comes while the new picture sits in the stream's buffer, its
// close held up by a preloaded shim: the previous picture stays, and the new
// file goes with the process, unless nothing could catch the signal.
TEST_P(SignalWhileWriting, LeavesThePreviousPicture) {
  const SignalCase& c = GetParam();
  const Layout layout;
  previous_picture(layout);
  const Inodes before = inodes_in(layout.pictures);
  RunOptions options;
  options.working_directory = layout.pictures;
  options.extra_environment = {"LD_PRELOAD=" STILLO_SLOW_CLOSE_PATH,
                               "STILLO_SLOW_CLOSE_MS=" + std::string(c.ignored ? "300" : "20000"),
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (c.ignored) options.ignored_signals = {c.signal};
  std::vector<std::string> args = small;
  args.insert(args.end(), {"-f", "cam.gif"});
  RunningProgram program(layout.program, args, options);
  const std::string closing = pictures().lines + "closing\n";
  ASSERT_EQ(program.read_until(closing), closing);
  ASSERT_EQ(::kill(program.pid(), c.signal), 0);
  const ProgramResult run = program.finish();
  EXPECT_EQ(run.out, closing + (c.ignored ? "Wrote file..cam.gif\n" : ""));
  EXPECT_EQ(run.end_signal, c.ignored ? 0 : c.signal);
  EXPECT_EQ(run.exit_status, c.ignored ? 0 : -1);
  EXPECT_EQ(run.err, "");
  const std::string mine = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
  const std::string kept = "cam.gif: previous picture, 0644, " + mine + ", same file\n";
  const std::string left = c.ignored ? "cam.gif: new picture, 0644, " + mine + ", another file\n"
                           : c.uncatchable
                               ? ".cam.gif.??????: empty, 0600, " + mine + ", a new name\n" + kept
                               : kept;
  EXPECT_EQ(describe(layout.pictures, before), left);
}

INSTANTIATE_TEST_SUITE_P(Cases, SignalWhileWriting,
                         ::testing::Values(SignalCase{"term", SIGTERM, false, false},
                                           SignalCase{"int", SIGINT, false, false},
                                           SignalCase{"hup", SIGHUP, false, false},
                                           SignalCase{"kill", SIGKILL, false, true},
                                           SignalCase{"hup_left_ignored", SIGHUP, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stillo::test
