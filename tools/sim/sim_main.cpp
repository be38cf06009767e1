// rudozori-sim: a stand-in for a 1090 MHz Mode S receiver (see --help).
#include <cstdio>
#include <string>
#include <vector>

#include "sim_options.h"
#include "sim_run.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = zp_sim::parse_options(args, error);
    // A parse failure prints the parser's message and exits with status 2, and help exits 0 before
    // any run starts.
    if (!options) {
        std::fprintf(stderr, "rudozori-sim: %s (see --help)\n", error.c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(zp_sim::usage_text().c_str(), stdout);
        return 0;
    }
    // An empty output option selects run_server, otherwise run_to_output runs, and the call's
    // result becomes the exit status.
    return options->output.empty() ? zp_sim::run_server(*options) : zp_sim::run_to_output(*options);
}
