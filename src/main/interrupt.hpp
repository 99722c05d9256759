// Ctrl+C (SIGINT) ends the program through the orderly shutdown: the signal handler only posts
// a semaphore, and a thread of its own turns every post into one Quit for the main loop.
#pragma once

#include "common/error.hpp"
#include "common/loop_channel.hpp"

namespace tapvane {

// Installs the SIGINT action (empty mask, SA_RESTART) and starts the interrupt thread, which
// owns the sender. Errors come back to the caller, unprinted.
Result<void> install_interrupt_handling(LoopSender sender);

}  // namespace tapvane
