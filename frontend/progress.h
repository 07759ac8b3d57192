// The one self-updating line that long commands of the command words show
// on standard error while they work: items done of all, bytes, the rate and
// the time left. Only on a terminal, never with -q, and only once the
// command has run for a second.
#pragma once

#include <chrono>
#include <cstdint>

#include "frontend/session.h"

namespace tarvex {

class Progress {
public:
    Progress(Session& session, uint64_t totalItems);
    // Clears the line, when one was shown.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more item done, of bytes bytes.
    void Step(uint64_t bytes);

private:
    void Draw(std::chrono::steady_clock::time_point now);

    Output& err_;
    bool enabled_;
    uint64_t total_;
    uint64_t items_ = 0;
    uint64_t bytes_ = 0;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point drawn_;
};

}  // namespace tarvex
