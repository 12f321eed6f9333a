#pragma once

// When memory runs out, a std::bad_alloc can only be thrown if the runtime
// can still allocate the exception object. Its own emergency pool for that is
// allocated before main, and under a tight address-space limit that very
// allocation is refused: the throw then ends the process in std::terminate.
// A small reserve, taken at the start and given back the moment an
// allocation is refused, makes room for the throw.

namespace stillo {

// Takes the reserve and installs the new-handler that gives it back before
// throwing std::bad_alloc. False when even the reserve is refused.
bool hold_memory_reserve();

}  // namespace stillo
