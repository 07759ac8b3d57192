// Where a run's text goes: a stream of the process (standard output or
// standard error), or text held in memory until it is known to be true (a
// batch's claims) or until it is handed from a worker to the printing
// thread. Every message of the front end is written through one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvex {

class Output {
public:
    virtual ~Output() = default;
    virtual void Write(std::string_view text) = 0;
    // printf into the output.
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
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

}  // namespace tarvex
