#include "support/parport_sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace stillo::test {
namespace {

constexpr unsigned nobody = 65534;
constexpr gid_t fallback_lp_gid = 7;  // Debian's

gid_t device_gid() {
  const group* lp = ::getgrnam("lp");
  return lp != nullptr ? lp->gr_gid : fallback_lp_gid;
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
bool enter_private_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// In the child, as root: the namespace, the listing and the device.
bool set_up_machine(const ParportMachine& machine, const std::string& staging) {
  if (!enter_private_namespace() || !mount_tmpfs(listing)) return false;
  const std::string port = std::string(listing) + "/parport/parport0";
  std::error_code error;
  std::filesystem::create_directories(port + "/devices", error);
  if (error || !write_text(port + "/base-addr", machine.base_addr) ||
      !write_text(port + "/devices/active", machine.active)) {
    return false;
  }

  if ((::mkdir(staging.c_str(), 0755) != 0 && errno != EEXIST) || !mount_tmpfs(staging)) {
    return false;
  }
  const std::string null = staging + "/null";
  if (!write_text(null, "") || ::mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return false;
  }
  if (machine.device_exists) {
    const std::string device = staging + "/parport0";
    if (!write_text(device, "") ||
        ::chown(device.c_str(), 0, machine.device_group_is_root ? 0 : device_gid()) != 0 ||
        ::chmod(device.c_str(), machine.device_mode) != 0) {
      return false;
    }
  }
  return ::mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == 0;
}

void copy_executable(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

}  // namespace

std::string parport_sandbox_unavailable() {
  if (::geteuid() != 0) return "setting up a mount namespace needs root";
  return in_forked_child([] {
    if (!enter_private_namespace()) {
      return std::string("no private mount namespace here: ") + std::strerror(errno);
    }
    if (!mount_tmpfs(listing)) {
      return std::string("nothing can be mounted over ") + listing + ": " + std::strerror(errno);
    }
    return std::string();
  });
}

std::string parport_device_group() {
  const group* owner = ::getgrgid(device_gid());
  return owner != nullptr ? owner->gr_name : std::to_string(device_gid());
}

ProgramResult run_with_parport(const std::string& program, const std::vector<std::string>& args,
                               const ParportMachine& machine, const TempDir& dir,
                               const std::vector<std::string>& environment,
                               std::vector<std::string>& ioctl_log) {
  // Copies anyone may read: the build tree may sit under a private home.
  ::chmod(dir.path().c_str(), 0777);
  const std::string copy = dir.file("stillo");
  const std::string double_copy = dir.file("parport_double.so");
  copy_executable(program, copy);
  copy_executable(STILLO_PARPORT_DOUBLE_PATH, double_copy);
  const std::string log = dir.file("parport.log");
  std::filesystem::remove(log);

  RunOptions options;
  options.working_directory = dir.path();
  options.run_as_uid = nobody;
  if (machine.user_in_device_group) options.supplementary_groups = {device_gid()};
  options.extra_environment = {"LD_PRELOAD=" + double_copy, "STILLO_PARPORT_LOG=" + log,
                               // The sanitizers' runtime would insist on coming first.
                               "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (machine.busy) options.extra_environment.push_back("STILLO_PARPORT_BUSY=1");
  const std::pair<const char*, int> numbers[] = {
      {"STILLO_PARPORT_OPEN_ERROR=", machine.open_error},
      {"STILLO_PARPORT_CLAIM_ERROR=", machine.claim_error},
      {"STILLO_PARPORT_GONE_AFTER=", machine.gone_after}};
  for (const auto& [name, value] : numbers) {
    options.extra_environment.push_back(name + std::to_string(value));
  }
  options.extra_environment.insert(options.extra_environment.end(), environment.begin(),
                                   environment.end());
  const std::string staging = dir.file("dev");
  options.prepare_child = [&machine, staging] { return set_up_machine(machine, staging); };

  ProgramResult result = run_program(copy, args, options);
  ioctl_log.clear();
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) ioctl_log.push_back(line);
  return result;
}

}  // namespace stillo::test
