// What the program says about itself: the answers to --help and --version.
// Either is recognised only as the one and only argument, before any other
// check, so that a run with any other command line reads its arguments and
// environment exactly as it would without this.
#pragma once

#include <optional>

namespace prebake {

// When the command line is exactly "<prog> --help" or "<prog> --version",
// prints the answer to standard output and returns the exit status: 0, or 1
// when the answer could not be written whole. Otherwise prints nothing and
// returns nullopt.
std::optional<int> answerInfoOption(int argc, char** argv);

}  // namespace prebake
