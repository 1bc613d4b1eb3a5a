/*
 * Formats a training snapshot as one line of text and sends it to a sink or to the output streams.
 * The printer keeps time but doesn't enforce it: due only compares the clock with the last print,
 * and print writes whenever it is called and restarts the interval.
 */
#include "DeepLearning/Api/Training/StatsPrinter.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "DeepLearning/Api/Training/StatsOutput.h"

namespace Kavo {
namespace {

std::string number(double value, int digits) {
    // Handled apart because printf may write a NaN with a sign.
    if (std::isnan(value))
        return "nan";
    char text[64];
    // The size bound cuts a huge value to 63 characters instead of overrunning the buffer.
    std::snprintf(text, sizeof(text), "%.*f", digits, value);
    return text;
}

// Four significant decimals for losses and metrics, however small they get.
std::string figure(double value) {
    // 0.00042 becomes "4.2000e-04", where fixed notation would show 0.0004. An exact zero stays
    // "0.0000".
    if (value != 0.0 && std::fabs(value) < 1e-3) {
        char text[64];
        std::snprintf(text, sizeof(text), "%.4e", value);
        return text;
    }
    return number(value, 4);
}

constexpr const char *bold = "\033[1m";
constexpr const char *cyan = "\033[36m";
constexpr const char *green = "\033[32m";
constexpr const char *reset = "\033[0m";

}  // namespace

StatsPrinter::StatsPrinter(double intervalSeconds, bool stderrAlso, TrainingStatsColor color,
                           std::function<void(const std::string &)> sink, bool showLoss)
    : _intervalSeconds(intervalSeconds),
      _stderrAlso(stderrAlso),
      _color(color),
      _sink(std::move(sink)),
      _showLoss(showLoss),
      _last(std::chrono::steady_clock::now()) {}

bool StatsPrinter::due() const {
    // The interval first runs from construction, so no line is due at once unless the interval is
    // zero or less. The steady clock ignores changes to the system time.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _last).count();
    return elapsed >= _intervalSeconds;
}

std::string StatsPrinter::formatLine(const TrainingStatsSnapshot &snapshot, const std::string &label, bool color,
                                     bool showLoss) {
    auto paint = [color](const char *code, const std::string &text) { return color ? code + text + reset : text; };
    std::string line = paint(bold, "[" + snapshot.networkName + "]") + " " + label + "  epoch " +
                       std::to_string(snapshot.epoch) + "/" + std::to_string(snapshot.epochs);
    if (snapshot.phase == TrainingEventPhase::TRAIN && snapshot.stepsPerEpoch != 0)
        line += "  batch " + std::to_string(snapshot.stepInEpoch) + "/" + std::to_string(snapshot.stepsPerEpoch);
    if (snapshot.samplesPerSecond > 0.0)
        line += "  " + number(snapshot.samplesPerSecond, 1) + " examples/s";
    if (showLoss && snapshot.loss)
        line += "  " + paint(cyan, "loss " + figure(*snapshot.loss));
    // The ordered map lists the metrics by name, which keeps their order the same from line to
    // line.
    std::map<std::string, double> metrics(snapshot.metrics.begin(), snapshot.metrics.end());
    for (const auto &[name, value] : metrics)
        line += "  " + paint(green, name + " " + figure(value));
    return line;
}

void StatsPrinter::print(const TrainingStatsSnapshot &snapshot, const std::string &label) {
    _last = std::chrono::steady_clock::now();
    // A sink takes the place of both streams and gets the line without colour codes or a trailing
    // newline.
    if (_sink) {
        _sink(formatLine(snapshot, label, false, _showLoss));
        return;
    }
    // Colour is decided per stream: in AUTO mode, with standard output redirected to a file, that
    // line is plain while standard error on a terminal is still coloured.
    auto colorFor = [this](StatsStream stream) {
        return _color == TrainingStatsColor::ALWAYS ||
               (_color == TrainingStatsColor::AUTO && statsStreamIsTerminal(stream));
    };
    writeStatsText(StatsStream::STANDARD_OUTPUT,
                   formatLine(snapshot, label, colorFor(StatsStream::STANDARD_OUTPUT), _showLoss) + "\n");
    if (_stderrAlso)
        writeStatsText(StatsStream::STANDARD_ERROR,
                       formatLine(snapshot, label, colorFor(StatsStream::STANDARD_ERROR), _showLoss) + "\n");
}

}  // namespace Kavo
