#pragma once

#include <functional>
#include <string>

namespace Kavo {

enum class StatsStream { STANDARD_OUTPUT, STANDARD_ERROR };

// Where trainers write their statistics lines: the process's standard output and standard error
// unless a program that embeds the library routes them elsewhere (the Python module sends them to
// sys.stdout and sys.stderr, so that redirections and notebooks see them). The functions are called
// from training threads, without any lock of the library held.
struct StatsOutput {
    // Writes the text (whole lines, each ending in a newline) and flushes; false when it could not,
    // and the text then goes to the process's stream.
    std::function<bool(StatsStream, const std::string &)> write;
    // Whether the stream shows on a terminal (colour in the AUTO mode).
    std::function<bool(StatsStream)> isTerminal;
};

// Replaces the routing for every later line; an empty output restores the process's streams.
void setStatsOutput(StatsOutput output);

void writeStatsText(StatsStream stream, const std::string &text);
bool statsStreamIsTerminal(StatsStream stream);

}  // namespace Kavo
