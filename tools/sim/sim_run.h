// Running a simulation: the byte stream of a generator and a writer, produced into a file or
// served to TCP clients (paced to the wall clock, or as fast as the clients read).
#pragma once

#include <cstdint>
#include <string>

#include "sim_format.h"
#include "sim_generator.h"
#include "sim_options.h"

namespace zp_sim {

GeneratorConfig generator_config(const Options &o);
WriterConfig writer_config(const Options &o, int64_t epoch_ms);

// The output byte stream of one simulation, produced on demand.
class ByteStream {
  public:
    ByteStream(const Options &o, int64_t epoch_ms);

    // Appends frames while their simulated time is at most `until` (in simulated seconds),
    // `out` holds fewer than `max_bytes` and fewer than `max_frames` frames were produced in
    // total (0 = no limit). Returns the frames appended.
    uint64_t fill(std::string &out, double until, size_t max_bytes, uint64_t max_frames);
    // Simulated time of the next frame to come.
    double next_time();
    const Generator &generator() const { return gen_; }
    uint64_t frames() const { return frames_; }

  private:
    Generator gen_;
    Writer writer_;
    Frame held_;
    bool has_held_ = false;
    uint64_t frames_ = 0;
};

// Entry points of the program; they return the process exit code.
int run_to_output(const Options &o);
int run_server(const Options &o);

}  // namespace zp_sim
