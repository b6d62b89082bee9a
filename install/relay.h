// Output relay: copies one of a child's output streams to our standard
// output as it arrives, in chunks of at most 1024 bytes, each written with a
// single write so that chunks of two relays interleave but never split.
#pragma once

#include <string_view>

namespace prebake {

// Relays fd until the end of the stream, or until stopFd (when given)
// becomes readable. A read error other than EINTR is printed as
// "Error reading <streamName>: <cause>" and ends the relay, so a failing
// descriptor is never read again. fd stays open; the caller owns it.
void relayStream(int fd, std::string_view streamName, int stopFd = -1);

}  // namespace prebake
