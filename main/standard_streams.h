// The standard streams the process starts with. A caller (a supervisor, a
// shell's `>&-`) may start it with descriptor 0, 1 or 2 closed; the first
// file it opened would then take that number, and progress lines would be
// written into an archive or a cache file.
#pragma once

namespace prebake {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False
// when one is closed and /dev/null cannot be opened in its place.
bool fillClosedStandardStreams();

// Whether descriptor 1 was closed when fillClosedStandardStreams ran: what
// is written there now goes nowhere, which a mode whose output is its
// product must report.
bool standardOutputWasClosed();

}  // namespace prebake
