/*
 * Counts items and bytes as they are done and, when enabled, redraws one carriage-return line on
 * standard error with counts, sizes, rate and time left, erasing it at destruction; Step is the
 * only path to Draw.
 */
#include "frontend/progress.h"

#include <cstdio>
#include <string>

#include "platform/env.h"

namespace tarvex {
namespace {

constexpr std::chrono::milliseconds kFirstAfter{1000};
constexpr std::chrono::milliseconds kEvery{200};

std::string Size(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
    size_t unit = 0;
    // Divides by 1024 up to GiB: 1536 bytes gives 1.5 KiB, while 500 gives 500 B with no decimal.
    while (bytes >= 1024.0 && unit + 1 < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
    return text;
}

}  // namespace

Progress::Progress(Session& session, uint64_t totalItems)
    : err_(session.stdErr),
      enabled_(session.face == Face::Words && !session.Quiet() && platform::StandardErrorIsTerminal()),
      total_(totalItems),
      start_(std::chrono::steady_clock::now()),
      drawn_(start_) {}

Progress::~Progress() {
    // Returns to the line's start and erases it.
    if (shown_) err_.Write("\r\x1b[K");
}

void Progress::Step(uint64_t bytes) {
    ++items_;
    bytes_ += bytes;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Nothing is drawn in the first second, then at most once every 200 ms.
    if (now - start_ < kFirstAfter || (shown_ && now - drawn_ < kEvery)) return;
    Draw(now);
}

void Progress::Draw(std::chrono::steady_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
    std::string line = "\r  " + std::to_string(items_) + "/" + std::to_string(total_) + " items, " +
                       Size(static_cast<double>(bytes_)) + ", " + Size(rate) + "/s";
    if (items_ > 0 && items_ < total_) {
        // Assumes the same time per item: 30 s for 10 of 40 items gives 90 s, shown as 1:30.
        const double left = seconds * static_cast<double>(total_ - items_) / static_cast<double>(items_);
        char text[32];
        std::snprintf(text, sizeof text, ", %d:%02d left", static_cast<int>(left) / 60, static_cast<int>(left) % 60);
        line += text;
    }
    err_.Write(line + "\x1b[K");
    shown_ = true;
    drawn_ = now;
}

}  // namespace tarvex
