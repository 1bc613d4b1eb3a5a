/*
 * Sends statistics text to an installed routing or, failing that, to the process's own streams.
 * The routing is an immutable shared object: each call holds its own reference, so a thread that
 * is still writing keeps the old one alive while another replaces it.
 */
#include "DeepLearning/Api/Training/StatsOutput.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace Kavo {
namespace {

std::mutex outputMutex;
std::shared_ptr<const StatsOutput> installedOutput;

// A copy of the routing, so that a line is written without the routing's lock held.
std::shared_ptr<const StatsOutput> currentOutput() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return installedOutput;
}

FILE *processStream(StatsStream stream) { return stream == StatsStream::STANDARD_ERROR ? stderr : stdout; }

}  // namespace

void setStatsOutput(StatsOutput output) {
    std::shared_ptr<const StatsOutput> replacement;
    if (output.write || output.isTerminal)
        replacement = std::make_shared<const StatsOutput>(std::move(output));
    std::lock_guard<std::mutex> lock(outputMutex);
    // The old routing moves into the local, which outlives the lock guard, so its callbacks are
    // never destroyed with the mutex held.
    installedOutput.swap(replacement);
}

void writeStatsText(StatsStream stream, const std::string &text) {
    const std::shared_ptr<const StatsOutput> output = currentOutput();
    if (output && output->write && output->write(stream, text))
        return;
    FILE *file = processStream(stream);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

bool statsStreamIsTerminal(StatsStream stream) {
    const std::shared_ptr<const StatsOutput> output = currentOutput();
    // The two callbacks are optional separately: a routing with only write still gets its terminal
    // answer from isatty.
    if (output && output->isTerminal)
        return output->isTerminal(stream);
    return ::isatty(stream == StatsStream::STANDARD_ERROR ? STDERR_FILENO : STDOUT_FILENO) != 0;
}

}  // namespace Kavo
