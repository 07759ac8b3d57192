// The changing commands the reliability instruments run, as one table: the
// fault sweep (every operation of a run failed in turn) and the power-loss
// simulator (the disk a crash at any point may leave) take their scenarios
// from here, so a command added to one is tried by both.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace scenarios {

constexpr const char* kArchive = "ecbitmap.keg";
constexpr const char* kJournal = "ecbitmap.keg-journal";
constexpr const char* kPacked = "packed.keg";

enum class Instrument { FaultSweep, PowerLoss };

struct Scenario {
    const char* name;
    // Makes the starting files in the current directory.
    std::function<void()> prepare;
    std::vector<std::string> args;
    // The status of the clean run.
    int status = 0;
    // After a simulated crash: the run that opens the archive (and so rolls
    // a journal back), and the journal it must leave behind it, none.
    std::vector<std::string> reopen = {"-list"};
    const char* journal = kJournal;
    // The command is one change: the archive holds every entry as before or
    // every entry as after, never some of each.
    bool whole = false;
    // The fault sweep compares against an archive that exists before the
    // run; a scenario that starts without one is the simulator's alone.
    bool swept = true;

    // Whether the command writes packed.keg and leaves the archive alone.
    bool Packs() const { return !args.empty() && args[0] == "-pack"; }
};

// The scenarios an instrument runs, in a fixed order.
std::vector<Scenario> For(Instrument instrument);

// A scenario's name as a test name: what is not a letter or digit becomes _.
std::string TestName(const Scenario& scenario);

}  // namespace scenarios
