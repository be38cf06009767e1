// Ground truth of a simulation as JSON: what every aircraft is, where it is, and the last
// position it transmitted undamaged together with the exact decode of that CPR position, so a
// client's view can be checked against it. Written atomically (temporary file and rename).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim_generator.h"

namespace zp_sim {

nlohmann::ordered_json truth_json(const Generator &g);
// Writes the truth to `path`; false (with errno kept) when the file cannot be written.
bool write_truth(const Generator &g, const std::string &path);

}  // namespace zp_sim
