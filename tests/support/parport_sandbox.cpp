#include "support/parport_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/executable_copy.h"
#include "support/forked_child.h"
#include "support/mount_namespace.h"

namespace stillo::test {
namespace {

constexpr unsigned nobody = 65534;
constexpr gid_t fallback_lp_gid = 7;  // Debian's

gid_t group_id(const std::string& name) {
  const group* found = ::getgrnam(name.c_str());
  return found != nullptr ? found->gr_gid : fallback_lp_gid;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

bool mount_tmpfs(const std::string& where) {
  return ::mount("none", where.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

constexpr const char* listing = "/proc/sys/dev";

// A namespace of the process's own, whose mounts reach no other: fails
// where the root is not a mount of its own (a chroot), since nothing could
// then be mounted without reaching the machine's other namespaces.
// In the child, as root: the namespace, the listing and the device.
bool set_up_machine(const ParportMachine& machine, const std::string& staging) {
  if (!enter_private_mount_namespace().empty() || !mount_tmpfs(listing)) return false;
  const std::string port = std::string(listing) + "/parport/parport0";
  std::error_code error;
  if (machine.listed) std::filesystem::create_directories(port + "/devices", error);
  // The double names the holder there, as the kernel does.
  if (machine.listed && (error || ::chmod((port + "/devices").c_str(), 0777) != 0 ||
                         !write_text(port + "/base-addr", machine.base_addr) ||
                         !write_text(port + "/devices/active", machine.active))) {
    return false;
  }

  if ((::mkdir(staging.c_str(), 0755) != 0 && errno != EEXIST) || !mount_tmpfs(staging)) {
    return false;
  }
  // What the double's processes share: ppdev's lock and the port's holder.
  for (const char* shared : {"/.ppdev-lock", "/.parport-holder"}) {
    const std::string file = staging + shared;
    if (!write_text(file, "") || ::chmod(file.c_str(), 0666) != 0) return false;
  }
  const std::string null = staging + "/null";
  if (!write_text(null, "") || ::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  const std::string device = staging + "/parport0";
  if (machine.device_dangles && ::symlink("parport-gone", device.c_str()) != 0) return false;
  if (machine.device_exists && !machine.device_dangles) {
    // A character device of its own, which the double answers: that of
    // /dev/null, whose driver does nothing the double does not replace.
    const bool made = machine.device_is_plain_file
                          ? write_text(device, "")
                          : ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    if (!made ||
        ::chown(device.c_str(), 0,
                machine.device_group_is_root ? 0 : group_id(machine.device_group)) != 0 ||
        ::chmod(device.c_str(), machine.device_mode) != 0) {
      return false;
    }
  }
  return ::mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0;
}

}  // namespace

std::string parport_sandbox_unavailable() {
  // Worded as the kernel test words the same causes, so that a run's skips
  // name each once.
  if (::geteuid() != 0) return "the test machine's private mount namespace needs root";
  return in_forked_child([] {
    if (const std::string why = enter_private_mount_namespace(); !why.empty()) return why;
    if (!mount_tmpfs(listing)) {
      return std::string("nothing can be mounted over ") + listing + ": " + std::strerror(errno);
    }
    return std::string();
  });
}

ParportSandbox::ParportSandbox(const ParportMachine& machine, const TempDir& dir)
    : machine_(machine), dir_(dir) {
  // Copies anyone may read: the build tree may sit under a private home.
  ::chmod(dir.path().c_str(), 0777);
  copy_executable(STILLO_PARPORT_DOUBLE_PATH, dir.file("parport_double.so"));
  int ready[2];
  int alive[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(alive, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string staging = dir.file("dev");
  keeper_ = ::fork();
  if (keeper_ < 0) throw std::runtime_error("fork failed");
  if (keeper_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(alive[1]);
    const char set_up = set_up_machine(machine, staging) ? '1' : '0';
    if (::write(ready[1], &set_up, 1) != 1) ::_exit(1);
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(alive[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
    }
  }
  ::close(ready[1]);
  ::close(alive[0]);
  keeper_alive_ = alive[1];
  char set_up = '0';
  while (::read(ready[0], &set_up, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  const std::string keeper = "/proc/" + std::to_string(keeper_);
  if (set_up == '1') {
    namespace_fd_ = ::open((keeper + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    root_fd_ = ::open((keeper + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (namespace_fd_ < 0 || root_fd_ < 0) {
    shut_down();
    throw std::runtime_error("the sandbox cannot be set up");
  }
}

ParportSandbox::~ParportSandbox() { shut_down(); }

void ParportSandbox::shut_down() {
  if (namespace_fd_ >= 0) ::close(namespace_fd_);
  namespace_fd_ = -1;
  if (root_fd_ >= 0) ::close(root_fd_);
  root_fd_ = -1;
  if (keeper_alive_ >= 0) ::close(keeper_alive_);
  keeper_alive_ = -1;
  while (keeper_ > 0 && ::waitpid(keeper_, nullptr, 0) < 0 && errno == EINTR) {
  }
  keeper_ = -1;
}

std::unique_ptr<RunningProgram> ParportSandbox::start(const std::string& program,
                                                      const std::string& name,
                                                      const std::vector<std::string>& args,
                                                      RunOptions options) {
  const std::string copy = dir_.file(name);
  copy_executable(program, copy);
  const std::string log = dir_.file(name + ".log");
  std::filesystem::remove(log);

  options.working_directory = dir_.path();
  options.run_as_uid = nobody;
  if (machine_.user_in_device_group)
    options.supplementary_groups = {group_id(machine_.device_group)};
  std::vector<std::string> environment = {"LD_PRELOAD=" + dir_.file("parport_double.so"),
                                          "STILLO_PARPORT_LOG=" + log,
                                          // The sanitizers' runtime would insist on coming first.
                                          "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (machine_.busy) environment.push_back("STILLO_PARPORT_BUSY=1");
  const std::pair<const char*, int> numbers[] = {
      {"STILLO_PARPORT_OPEN_ERROR=", machine_.open_error},
      {"STILLO_PARPORT_CLAIM_ERROR=", machine_.claim_error},
      {"STILLO_PARPORT_GONE_AFTER=", machine_.gone_after}};
  for (const auto& [setting, value] : numbers)
    environment.push_back(setting + std::to_string(value));
  environment.insert(environment.end(), options.extra_environment.begin(),
                     options.extra_environment.end());
  options.extra_environment = std::move(environment);
  // Joining the namespace moves to its own root, which is not the keeper's
  // in a chroot (whose root is a mount of its own, as some CI systems make
  // it): the keeper's root is taken again, as seen inside the namespace,
  // and the directory entered again. The caller's own preparation, if any,
  // follows.
  options.prepare_child = [ns = namespace_fd_, root = root_fd_, where = dir_.path(),
                           then = std::move(options.prepare_child)] {
    return ::setns(ns, CLONE_NEWNS) == 0 && ::fchdir(root) == 0 && ::chroot(".") == 0 &&
           ::chdir(where.c_str()) == 0 && (!then || then());
  };
  return std::make_unique<RunningProgram>(copy, args, options);
}

std::vector<std::string> ParportSandbox::ioctl_log(const std::string& name) const {
  std::vector<std::string> lines;
  std::ifstream in(dir_.file(name + ".log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ParportSandbox::listed_holder() const {
  return read_file("/proc/" + std::to_string(keeper_) + "/root" + listing +
                   "/parport/parport0/devices/active");
}

ProgramResult run_with_parport(const std::string& program, const std::vector<std::string>& args,
                               const ParportMachine& machine, const TempDir& dir,
                               const std::vector<std::string>& environment,
                               std::vector<std::string>& ioctl_log) {
  ParportSandbox sandbox(machine, dir);
  RunOptions options;
  options.extra_environment = environment;
  ProgramResult result = sandbox.start(program, "stillo", args, options)->finish();
  ioctl_log = sandbox.ioctl_log("stillo");
  return result;
}

}  // namespace stillo::test
