#pragma once

// stillo may be installed set-user-ID root or with CAP_SYS_RAWIO as a file
// capability, so that users can reach the port directly. The camera
// commands carry bytes the user chooses, so the program acts with the
// invoker's own rights from its start, raises CAP_SYS_RAWIO only to ask for
// the port's registers, and then gives every privilege up for good. What a
// root invoker may do is the invoker's own and stays.

namespace stillo::privilege {

// Lowers the effective user and group to the real ones and empties the
// effective capability set; the permitted set stays, for raise_raw_io. False
// when the kernel refused.
bool act_as_invoker();

// act_as_invoker at the program's start; what cannot be lowered is given up
// at once, and where even that fails the process ends with status 1. While
// privilege is kept, debuggers are kept out. Notes how dumpable the process
// was at its start, for let_debuggers_in.
void start_as_invoker();

bool invoker_is_root();
bool may_raise_raw_io();

// Real, effective and saved group and user ids become the invoker's (the
// supplementary groups stay theirs); the ids are not touched where they are
// the invoker's already. With keep_capabilities the permitted set survives
// the change of user (PR_SET_KEEPCAPS), for raise_raw_io. Throws
// CameraLinkError when refused.
void settle_ids(bool keep_capabilities);

// Makes CAP_SYS_RAWIO effective; false (with errno) when refused.
bool raise_raw_io();

// No debugger may attach and no core dump be written while the process may
// reach the port's registers. The kernel resets this on every change of
// the ids, so direct access settles them first.
void keep_out_debuggers();

// Once nothing privileged is held (every privilege given up, no register
// granted), the process becomes as dumpable as exec left it: the
// administrator's core-dump policy and the invoker's own debugger apply
// again. A start the kernel left "suidsafe" (2), which cannot be asked for,
// stays undumpable.
void let_debuggers_in();

// settle_ids, then every capability set is emptied, the keep flag cleared,
// and a process kept from debuggers stays so. Checks the result; throws
// CameraLinkError when anything is left. Does nothing for a root invoker.
void give_up_for_good();

}  // namespace stillo::privilege
