// Where a run's text goes: a stream of the process (standard output or
// standard error), or text held in memory until it is known to be true (a
// batch's claims) or until it is handed from a worker to the printing
// thread. Every message of the front end is written through one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/printf_format.h"

namespace tarvex {

class Output {
public:
    virtual ~Output() = default;
    virtual void Write(std::string_view text) = 0;
    // printf into the output.
    void Print(const char* format, ...) TARVEX_PRINTF(2, 3);
};

// A stream of the process. One that is given another stream flushes that
// one before each of its writes, so that standard output and standard
// error keep their order when both go to one terminal or file.
class StreamOutput final : public Output {
public:
    explicit StreamOutput(std::FILE* stream, std::FILE* before = nullptr) : stream_(stream), before_(before) {}
    void Write(std::string_view text) override;

private:
    std::FILE* stream_;
    std::FILE* before_;
};

// Text held in memory.
class TextOutput final : public Output {
public:
    void Write(std::string_view text) override { text_.append(text.data(), text.size()); }
    const std::string& Text() const { return text_; }
    void Clear() { text_.clear(); }
    std::string Take() {
        std::string taken;
        taken.swap(text_);
        return taken;
    }

private:
    std::string text_;
};

// Passes what it is given on to another output, which can change.
class RelayOutput final : public Output {
public:
    explicit RelayOutput(Output* to) : to_(to) {}
    void Write(std::string_view text) override { to_->Write(text); }
    void SetTarget(Output* to) { to_ = to; }

private:
    Output* to_;
};

// Text nobody reads: the normal output of a quiet run.
class NullOutput final : public Output {
public:
    void Write(std::string_view) override {}
};

// The command words' face of a message: each paragraph the tool words for
// its classic commands ("...\n\n", lines within it joined by a blank)
// becomes one line "tarvex: ...\n" on the stream it is given.
class LineOutput final : public Output {
public:
    explicit LineOutput(Output& to) : to_(to) {}
    ~LineOutput() override { Flush(); }
    void Write(std::string_view text) override;
    // Writes what is held as a line of its own.
    void Flush();

private:
    Output& to_;
    std::string held_;
};

}  // namespace tarvex
