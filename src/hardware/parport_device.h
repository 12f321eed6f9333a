#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// The port through the kernel's parallel-port device (/dev/parportN). Every
// register access is one ioctl, and the kernel shares the port with its
// other drivers: the device must be claimed before any register is reached.

namespace stillo {

class ParportDevice {
 public:
  ParportDevice() = default;
  ParportDevice(const ParportDevice&) = delete;
  ParportDevice& operator=(const ParportDevice&) = delete;
  ~ParportDevice() { close(); }

  // Opens the device read-write with the process's own rights. Throws
  // CameraLinkError naming the device and the reason, and for a refused
  // access the group whose members may use it.
  void open(const std::string& path);

  // True while the kernel lists a holder of the port.
  using HolderCheck = std::function<bool()>;

  // Claims the port; false when another driver still holds it after
  // `bound`, and the device is then closed. While `port_is_held` says so,
  // the wait is spent out here, reading it again every 20 ms: a claim
  // waiting in the kernel would hold up every other user of the kernel's
  // device, the holder's own release included. Each claim waits in the
  // kernel for 2 ms at most, bounded by a timer of its own whatever
  // signals the invoker blocked or ignored; one that is interrupted (by
  // that timer, or by a stop and continue) is never made again on the same
  // descriptor: the device is opened afresh and the wait goes on out here.
  // Throws CameraLinkError on any other failure, the device's open
  // included.
  bool claim(std::chrono::milliseconds bound, const HolderCheck& port_is_held);

  // Gives the port back and closes the device; nothing when not open.
  void close();

  bool is_open() const { return fd_ >= 0; }

  void write_data(std::uint8_t value);
  // The register then holds what a raw write of `value` leaves (for values
  // with bits 4, 6 and 7 clear, as every camera value is): the
  // kernel's control write reaches only bits 3-0, bit 5 (the direction of
  // the data lines) has an ioctl of its own, sent only when it changes.
  void write_control(std::uint8_t value);
  std::uint8_t read_status();
  std::uint8_t read_data();
  std::uint8_t read_control();

 private:
  enum class Direction { Unknown, Forward, Reverse };

  bool claim_briefly(std::chrono::steady_clock::duration bound);
  void port_ioctl(unsigned long request, void* argument);

  int fd_ = -1;
  bool claimed_ = false;
  Direction direction_ = Direction::Unknown;
  std::string path_;
};

}  // namespace stillo
