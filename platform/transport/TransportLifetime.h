// When the transport's parts start, how they all stop together, and what a child process
// inherits of them.
#pragma once

#include <cstdint>
#include <thread>

namespace binderhost {

// Called by every entry point that starts a thread, registers a service or looks one up: makes
// sure that the transport is shut down in order when the process exits normally, and that a
// child made by fork() starts with no share in it.
void transportInUse();

// Stops every part of the transport, in order (shutdownTransport, and process exit).
void shutdownAll();

// Counts the fork()s between the process that first used the transport and this one. A remote
// binder made under another generation belongs to an ancestor process: its connections are the
// ancestor's, and this process must not use them.
uint64_t forkGeneration();

// In a child after fork(): the thread behind `thread` does not exist here, so it can be neither
// joined nor destroyed joinable. Keeps the object for the rest of the process.
void abandonInChild(std::thread thread);

}  // namespace binderhost
