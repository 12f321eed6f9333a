// stillo's port backend and its whole run, in forked children made to look
// like a set-user-ID or file-capability run by nobody. The request for I/O
// permission is a C library call, replaced here by one that records every
// address asked for and answers as the kernel would, from the capabilities
// alone: no permission is ever really granted and no port is touched.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/io.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "camera/camera_error.h"
#include "camera/port_backend.h"
#include "capture/capture_run.h"
#include "hardware/privilege.h"
#include "support/argument_vector.h"
#include "support/forked_child.h"
#include "support/imitated_install.h"
#include "support/program_texts.h"
#include "support/refusal_texts.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

// One line per call, kept without allocating: the replaced calls may not throw.
char io_requests[512] = "";

void note_request(const char* line) {
  const std::size_t used = std::strlen(io_requests);
  std::snprintf(io_requests + used, sizeof io_requests - used, "%s", line);
}

int refused_request = -1;  // the request refused, counted from 0; -1: none
int requests_made = 0;

bool raw_io_effective() {
  return (stillo::test::capabilities().effective & (1ULL << 17)) != 0;  // CAP_SYS_RAWIO
}

// Once armed, every allocation fails: with bad_alloc, or with another
// exception when that is asked for.
enum class Allocation { Granted, Refused, Throws };
Allocation allocations = Allocation::Granted;
Allocation allocations_at_listing = Allocation::Granted;  // armed when the listing is opened

void* allocate(std::size_t size) {
  if (allocations == Allocation::Refused) throw std::bad_alloc();
  if (allocations == Allocation::Throws) {
    allocations = Allocation::Granted;  // the exception itself needs memory
    throw std::filesystem::filesystem_error("directory iterator cannot open directory",
                                            "/proc/sys/dev/parport",
                                            std::error_code(EMFILE, std::generic_category()));
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Giving permission back needs no privilege; whether debuggers may attach
// meanwhile is noted.
extern "C" int ioperm(unsigned long from, unsigned long count, int turn_on) noexcept {
  char line[64];
  const char* noted = raw_io_effective() ? "" : " without CAP_SYS_RAWIO";
  if (turn_on == 0) noted = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? " undumpable" : " dumpable";
  std::snprintf(line, sizeof line, "ioperm %lx %lu %d%s\n", from, count, turn_on, noted);
  note_request(line);
  if (requests_made++ == refused_request || (turn_on != 0 && !raw_io_effective())) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

extern "C" int iopl(int level) noexcept {
  char line[32];
  std::snprintf(line, sizeof line, "iopl %d\n", level);
  note_request(line);
  errno = EPERM;
  return -1;
}

// The listing is opened inside the port's preparation.
extern "C" DIR* opendir(const char* name) {
  static auto* const next = reinterpret_cast<DIR* (*)(const char*)>(::dlsym(RTLD_NEXT, "opendir"));
  allocations = allocations_at_listing;
  return next(name);
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace stillo::test {
namespace {

// The child's report written to a file, and its exit status: a child that
// ends the process itself can still be read.
std::string in_child_with_status(const std::function<void(std::FILE*)>& body) {
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string report = dir.file("report");
  const int code = status_in_forked_child([&] {
    std::FILE* out = std::fopen(report.c_str(), "w");
    if (out == nullptr) return 3;
    std::setvbuf(out, nullptr, _IONBF, 0);
    body(out);
    return 0;
  });
  return read_file(report) + "exit " + std::to_string(code);
}

// Skips where a child cannot be made to look privileged, or where the
// machine lists ports of its own that the run would use.
template <typename Base>
class PrivilegedBackend : public Base {
 protected:
  void SetUp() override {
    if (const std::string why = why_no_imitated_install(); !why.empty()) GTEST_SKIP() << why;
    if (file_exists("/proc/sys/dev/parport")) GTEST_SKIP() << "this machine lists its own ports";
  }
};

class HardwareBackend : public PrivilegedBackend<::testing::Test> {};

struct DirectCase {
  const char* name;
  Install install;
  std::uint16_t base;
  int refused;  // the request the kernel refuses; -1: none
  std::string expected;
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class HardwareBackendDirectAccess : public PrivilegedBackend<::testing::TestWithParam<DirectCase>> {
};

TEST_P(HardwareBackendDirectAccess, AsksForTheThreeRegistersOneAtATimeAndNeverIopl) {
  const DirectCase& c = GetParam();
  const std::string report = in_child_with_status([&](std::FILE* out) {
    if (!imitate_install(c.install)) return;
    privilege::start_as_invoker();
    refused_request = c.refused;
    port_backend::prepare(c.base);
    const auto requests = [out] {
      std::fputs(io_requests, out);
      io_requests[0] = '\0';
    };
    requests();
    try {
      port_backend::acquire(c.base);
      std::fprintf(out, "acquired, dumpable %d\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    } catch (const CameraLinkError& e) {
      // A refused port reaches nothing: an I/O instruction here would fault.
      port_backend::write(static_cast<std::uint16_t>(c.base + 2), 0x20);
      std::fprintf(out, "%s\nread %x\n", e.what(), port_backend::read(c.base + 1u));
    }
    port_backend::release();
    requests();
    // A run releases twice, at the passes' end and at its own: the second
    // asks the kernel for nothing more.
    port_backend::release();
    requests();
    // Released, nothing is reached: an I/O instruction here would fault.
    std::fprintf(out, "dumpable %d, read %x\n", ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
                 port_backend::read(c.base + 1u));
  });
  EXPECT_EQ(report, c.expected + "exit 0");
}

// Given back on release, before debuggers are let in.
const std::string three = "ioperm 278 1 1\nioperm 279 1 1\nioperm 27a 1 1\n";
const std::string back =
    "ioperm 278 1 0 undumpable\nioperm 279 1 0 undumpable\nioperm 27a 1 0 undumpable\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, HardwareBackendDirectAccess,
    ::testing::Values(
        DirectCase{"set_user_ID_root", Install::SetUserIdRoot, 0x278, -1,
                   three + "acquired, dumpable 0\n" + back + "dumpable 1, read ff\n"},
        DirectCase{"file_capability", Install::FileCapability, 0x278, -1,
                   three + "acquired, dumpable 0\n" + back + "dumpable 1, read ff\n"},
        DirectCase{"a_base_that_wraps_for_root", Install::RunByRoot, 0xFFFF, -1,
                   "ioperm ffff 1 1\nioperm 0 1 1\nioperm 1 1 1\nacquired, dumpable 0\n"
                   "ioperm ffff 1 0 undumpable\nioperm 0 1 0 undumpable\nioperm 1 1 0 undumpable\n"
                   "dumpable 1, read ff\n"},
        DirectCase{"the_second_register_refused", Install::SetUserIdRoot, 0x278, 1,
                   "ioperm 278 1 1\nioperm 279 1 1\n"
                   "cannot access I/O ports at 0x278: Operation not permitted\nread ff\n" +
                       back + "dumpable 1, read ff\n"},
        DirectCase{"the_third_register_refused", Install::FileCapability, 0x278, 2,
                   three + "cannot access I/O ports at 0x278: Operation not permitted\nread ff\n" +
                       back + "dumpable 1, read ff\n"},
        // Kept from debuggers until the second release has given every
        // register back.
        DirectCase{"a_register_the_kernel_does_not_take_back", Install::SetUserIdRoot, 0x278, 4,
                   three + "acquired, dumpable 0\n" + back + back + "dumpable 1, read ff\n"},
        DirectCase{"no_privilege_to_raise", Install::SetGroupId, 0x278, -1,
                   refusal::cannot_access("0x278") + refusal::drivers_not_loaded +
                       "read ff\ndumpable 1, read ff\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Once granted, the registers are reached by I/O instructions. Nothing was
// really granted here, so the first one faults before it reaches any port:
// the child ends by SIGSEGV (or the sanitizer's report of it), where a port
// left unreached would answer 0xFF.
struct InstructionCase {
  const char* name;
  std::function<void(std::FILE*)> access;
};

void PrintTo(const InstructionCase& c, std::ostream* os) { *os << c.name; }

class HardwareBackendGrantedRegisters
    : public PrivilegedBackend<::testing::TestWithParam<InstructionCase>> {};

TEST_P(HardwareBackendGrantedRegisters, AreReachedByInstructions) {
  const InstructionCase& c = GetParam();
  const std::string report = in_child_with_status([&](std::FILE* out) {
    if (!imitate_install(Install::SetUserIdRoot) || !privilege::act_as_invoker()) return;
    port_backend::prepare(0x278);
    port_backend::acquire(0x278);
    std::fputs("acquired\n", out);
    c.access(out);
  });
  // A sanitizer that catches the fault ends the child with its own status.
  EXPECT_EQ(report.substr(0, report.rfind("exit ")), "acquired\n");
  EXPECT_NE(report, "acquired\nexit 0");
}

INSTANTIATE_TEST_SUITE_P(Rows, HardwareBackendGrantedRegisters,
                         ::testing::Values(InstructionCase{"a_read",
                                                           [](std::FILE* out) {
                                                             std::fprintf(
                                                                 out, "read %x\n",
                                                                 port_backend::read(0x279));
                                                           }},
                                           InstructionCase{"a_write",
                                                           [](std::FILE* out) {
                                                             port_backend::write(0x27A, 0x20);
                                                             std::fputs("written\n", out);
                                                           }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A give-up that fails where even its reason cannot be allocated still
// reports that it failed.
TEST_F(HardwareBackend, FailedGiveUpWithoutMemoryIsStillReported) {
  const std::string report = in_child_with_status([](std::FILE* out) {
    if (!imitate_install(Install::FileCapability) || !privilege::act_as_invoker() ||
        !make_system_call_fail({.syscall = SYS_capset, .error = EPERM})) {
      return;
    }
    allocations = Allocation::Refused;
    const char* left = port_backend::give_up_privilege();
    allocations = Allocation::Granted;
    std::fprintf(out, "%s\n", left == nullptr ? "given up" : left);
    // Asked again, the same answer, without trying again.
    left = port_backend::give_up_privilege();
    std::fprintf(out, "%s\n", left == nullptr ? "given up" : left);
  });
  EXPECT_EQ(report, "cannot give up privilege\ncannot give up privilege\nexit 0");
}

// Every way out of a run made to look privileged gives that privilege up
// before the process ends: what it printed, its status, and what it holds.
struct WayOutCase {
  std::string name;
  std::vector<std::string> args;
  Allocation from_the_start;
  Allocation at_listing;
  Interference interference;  // from the start, after the lowering
  std::string output;         // USAGE stands for stillo-sim's usage, which stillo prints too
  int status;
  bool set_user_id_root_only = false;  // a failure only a change of user can meet
  Install install = Install::SetUserIdRoot;
};

void PrintTo(const WayOutCase& c, std::ostream* os) { *os << c.name; }

const std::string long_path(2000, 'p');
const std::string usage = "USAGE";
const std::string scanning = banner + "Scanning from QuickCam at 0x2f8 at 320x240 @ 6bpp\n";

const WayOutCase ways_out[] = {
    WayOutCase{"usage", {"stillo", "-h"}, Allocation::Granted, Allocation::Granted, {}, usage, 0},
    WayOutCase{"an_illegal_option",
               {"stillo", "-z"},
               Allocation::Granted,
               Allocation::Granted,
               {},
               "stillo: illegal option -- z\nstillo: Unknown option or error in option\n" + usage,
               1},
    WayOutCase{
        "a_missing_argument",
        {"stillo", "-x"},
        Allocation::Granted,
        Allocation::Granted,
        {},
        "stillo: option requires an argument -- x\nstillo: Unknown option or error in option\n" +
            usage,
        1},
    WayOutCase{"a_bad_size",
               {"stillo", "-x", "100"},
               Allocation::Granted,
               Allocation::Granted,
               {},
               "stillo: Error: unsupported resolution (100 x 240)!\n",
               1},
    WayOutCase{"a_bad_depth",
               {"stillo", "-B", "5"},
               Allocation::Granted,
               Allocation::Granted,
               {},
               "stillo: Error: Unsupported bit depth\n",
               1},
    WayOutCase{"out_of_memory_before_the_preparation",
               {"stillo", "-f", long_path},
               Allocation::Refused,
               Allocation::Granted,
               {},
               "stillo: Error: out of memory\n",
               1},
    WayOutCase{"out_of_memory_inside_the_preparation",
               {"stillo", "-p", "0x2f8"},
               Allocation::Granted,
               Allocation::Refused,
               {},
               "stillo: Error: out of memory\n",
               1},
    WayOutCase{
        "another_exception_inside_the_preparation",
        {"stillo", "-p", "0x2f8"},
        Allocation::Granted,
        Allocation::Throws,
        {},
        "stillo: Error: filesystem error: directory iterator cannot open directory: Too many "
        "open files [/proc/sys/dev/parport]\n",
        1},
    WayOutCase{"a_refused_port",
               {"stillo", "-p", "0x2f8", "-f", "shot.gif"},
               Allocation::Granted,
               Allocation::Granted,
               {},
               scanning + "stillo: Error: " + refusal::cannot_access("0x2f8") +
                   refusal::drivers_not_loaded,
               1},
    WayOutCase{"a_give_up_that_fails_in_the_preparation",
               {"stillo", "-p", "0x2f8"},
               Allocation::Granted,
               Allocation::Granted,
               {.syscall = SYS_capset, .error = EPERM},
               "stillo: Error: cannot give up privilege (capabilities): Operation not permitted\n",
               1},
    WayOutCase{"a_give_up_that_fails_after_the_usage",
               {"stillo", "-h"},
               Allocation::Granted,
               Allocation::Granted,
               {.syscall = SYS_capset, .error = EPERM},
               usage + "stillo: Error: cannot give up privilege (capabilities): Operation not "
                       "permitted\n",
               1},
    WayOutCase{
        "the_capabilities_cannot_be_kept_for_direct_access",
        {"stillo", "-p", "0x278"},
        Allocation::Granted,
        Allocation::Granted,
        {.syscall = SYS_prctl, .prctl_option = PR_SET_KEEPCAPS, .error = EPERM},
        "stillo: Error: cannot give up privilege (keep capabilities): Operation not permitted\n",
        1,
        true}};

// Each way out, for both installs that hold privilege.
std::vector<WayOutCase> ways_out_of_each_install() {
  std::vector<WayOutCase> rows;
  for (const Install install : {Install::SetUserIdRoot, Install::FileCapability}) {
    for (WayOutCase row : ways_out) {
      if (row.set_user_id_root_only && install != Install::SetUserIdRoot) continue;
      row.install = install;
      row.name += install == Install::SetUserIdRoot ? "_set_user_id_root" : "_file_capability";
      rows.push_back(row);
    }
  }
  return rows;
}

class HardwareBackendWayOut : public PrivilegedBackend<::testing::TestWithParam<WayOutCase>> {};

TEST_P(HardwareBackendWayOut, GivesPrivilegeUp) {
  const WayOutCase& c = GetParam();
  std::string expected_output = c.output;
  if (const std::size_t at = expected_output.find(usage); at != std::string::npos) {
    const std::string sim_usage = run_program(STILLO_SIM_PATH, {"stillo", "-h"}).out;
    ASSERT_TRUE(sim_usage.starts_with("Usage:\n"));
    expected_output.replace(at, usage.size(), sim_usage);
  }
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string output = dir.file("output");
  const std::string report = in_child_with_status([&](std::FILE* out) {
    if (!imitate_install(c.install) || ::chdir(dir.path().c_str()) != 0) return;
    privilege::start_as_invoker();  // as the program starts
    if (c.interference.syscall >= 0 && !make_system_call_fail(c.interference)) return;
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return;
    ::close(fd);
    ArgumentVector argv(c.args);
    allocations_at_listing = c.at_listing;
    allocations = c.from_the_start;
    const int status = capture_main(argv.argc(), argv.argv());
    allocations = Allocation::Granted;
    std::fprintf(out, "status %d, %s, %s, keep %d, dumpable %d\n", status, describe_ids().c_str(),
                 describe_capabilities().c_str(), ::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0),
                 ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  });
  EXPECT_EQ(read_file(output), expected_output);
  const bool ends_at_once = c.interference.syscall >= 0;
  EXPECT_EQ(report, ends_at_once ? "exit 1"
                                 : "status " + std::to_string(c.status) + ", " + invoker_ids +
                                       ", caps e=0 p=0 i=0, keep 0, dumpable 1\nexit 0");
}

INSTANTIATE_TEST_SUITE_P(Rows, HardwareBackendWayOut,
                         ::testing::ValuesIn(ways_out_of_each_install()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace stillo::test
