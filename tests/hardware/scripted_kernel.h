#pragma once

#include <string>
#include <vector>

// A test program linked with this unit has its ioctl, close, timer_create,
// timer_settime and timer_delete replaced, and, once asked, its monotonic
// clock and nanosleep: the kernel's parallel-port device as the device
// wrapper sees it, without a port. A claim (PPCLAIM) is answered as
// scripted and recorded with what the claim's own timer and the signal mask
// were at that moment; the register requests are recorded, readings
// answered with a value of each register's own. Anything else reaches the
// kernel.

namespace stillo::test {

// How the stand-in answers one PPCLAIM.
enum class ClaimAnswer {
  Granted,
  StopAndContinue,   // ends early, EINTR, without the claim's own signal
  WaitsForSignal,    // as while another driver holds the port
  SignalJustBefore,  // the claim's own signal lands just before the wait starts
  Refused,           // the port is gone
};

// The answers to the coming claims, the last one repeated once they run
// out. The record of claims and sleeps starts afresh.
void script_claims(const std::vector<ClaimAnswer>& answers);

// One entry per claim since script_claims: "T" the claim's own timer armed
// for at most 2 ms and repeating ("L" longer or not repeating, "A" for a
// time on its clock rather than a wait, "-" not armed), "S" its signal
// deliverable and handled, "o" other signals deliverable; "claimed again"
// for a claim on a descriptor whose claim was interrupted (the kernel would
// queue it twice: refused, EBADFD).
const std::vector<std::string>& claim_records();
// The records joined, each followed by a blank.
std::string claims_seen();
// What the claim's timer was armed with as the last claim began, in
// microseconds: its first expiry and its repeat (0 when not armed).
long long claim_timer_first_us();
long long claim_timer_repeat_us();
// Whether a timer the claim created still exists.
bool claim_timer_exists();
// From now on the claim's timer cannot be made, as once the process's
// queued signals reach their limit.
void refuse_claim_timers();

// The register requests other than claims and readings since the last
// forget_port_requests: "release, ", "direction 0, ", "control 0e, ",
// "data 5a, ".
std::string port_requests();
void forget_port_requests();

// From now on, in this process, the monotonic clock reads a scripted time
// that only two things advance: a sleep, by what it asked for, returning at
// once; and a claim that waits for its timer, by the timer's first expiry
// (and its repeat when a signal landed just before). Waits become exact
// counts, whatever the machine's load.
void use_scripted_clock();
// The sleeps since script_claims, in milliseconds, each followed by a
// blank ("20 20 4.5 ").
std::string sleeps_seen();

}  // namespace stillo::test
