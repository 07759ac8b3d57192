// The tool with the number of worker threads forced, for timing how the
// prepared-ahead commands (rebuild, several items, recompress, unpack)
// scale with it:
//
//   tarvex_workers N ARGS...   runs "tarvex ARGS..." with N workers
//
// Built from this tree's libraries; the exit status is the tool's.
#include <cstdio>
#include <cstdlib>

#include "frontend/pipeline.h"
#include "frontend/session.h"

int main(int argc, char** argv) {
    const int workers = argc >= 3 ? std::atoi(argv[1]) : 0;
    if (workers < 1) {
        std::fprintf(stderr, "usage: tarvex_workers N ARGS...\n");
        return 2;
    }
    tarvex::SetWorkerCount(static_cast<unsigned>(workers));
    // The tool reads its arguments from argv[1] on.
    argv[1] = argv[0];
    return tarvex::RunTarvex(argc - 1, argv + 1, stdout);
}
