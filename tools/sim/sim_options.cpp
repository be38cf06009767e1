/*
 * Turns the program's argument list into an Options record and supplies the help text.
 * parse_options walks the arguments once; it accepts both "--name value" and "--name=value", and
 * only --help (or -h), --quiet and --no-horizon take no value. Every other value must pass one of
 * the strict converters in the anonymous namespace and a range test. The first unknown option or
 * bad value stops parsing, fills `error` and returns nullopt. A repeated option simply overwrites
 * the earlier one, and one rule linking two options is checked after the loop.
 */
#include "sim_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zp_sim {
namespace {

// Succeeds only when strtod consumed the whole string and the result is finite. So "1.5x", "nan"
// and "inf" fail, and so does an overflow that strtod turns into HUGE_VAL. Leading whitespace is
// skipped by strtod, so " 2" passes.
bool to_double(const std::string &s, double &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

// from_chars must consume every character, so "12abc", "+5" and " 5" fail. A value above 2^64-1
// gives result_out_of_range and fails too.
bool to_u64(const std::string &s, uint64_t &out) {
    if (s.empty() || s[0] == '-') return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Same whole-string rule as to_u64 but signed, so "-3600" is accepted. The empty test makes ""
// fail whatever from_chars reports.
bool to_i64(const std::string &s, int64_t &out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// The defaults written here repeat those in Options and the limits in parse_options, so a change
// to either must be copied into this text.
std::string usage_text() {
    return R"(Usage: rudozori-sim [options]

Simulates the air traffic around a receiver and serves it as a 1090 MHz Mode S receiver
would, on TCP (or into a file), in Beast, AVR or SBS 30003 format.

Traffic:
  --aircraft N        aircraft in the sky (default 150); about 1 in 30 taxis at an airport
                      next to the receiver, one of them an airport vehicle
  --lat DEG, --lon DEG  receiver position (default 51.4700, -0.4543)
  --radius NM         radius of the traffic area (default 250)
  --antenna-height FT height of the receiver's antenna above the ground (default 30). An
                      aircraft is heard only within the radio horizon of the antenna for its
                      altitude, about 1.23 x (sqrt(altitude ft) + sqrt(antenna height ft)) NM;
                      beyond it it flies on and sends nothing until it comes into view
  --no-horizon        every aircraft is heard, however far and low
  --rate N            frames per second (default 2000). Extended squitters keep their real
                      intervals (about 6/s per aircraft); interrogation replies fill the rest,
                      so the rate never drops below the squitter load. 0 = as fast as the
                      consumer reads, with a nominal reply load of 8/s per aircraft
  --seed N            random seed (default 1): same seed, same traffic, same bytes
  --damage F          share of frames with 1-2 flipped bits (default 0.01)
  --garbage F         share of output bytes that are garbage between frames (default 0.0005)

Output:
  --format NAME       beast (default), avr, avr-ts (AVR with @ and 12 MHz timestamp), sbs
  --port N            TCP listen port (default 30005; 0 = pick one and print it)
  --bind ADDR         IPv4 listen address (default 127.0.0.1; 0.0.0.0 = all interfaces)
  --output FILE       write the stream to FILE ("-" = standard output) instead of serving
                      TCP, as fast as possible; needs --duration or --frames
  --duration S        stop after S seconds (0 = run until interrupted): simulated seconds
                      with --output, wall-clock seconds after the first connection otherwise
  --frames N          stop after N frames generated (0 = no limit); in sbs format not every
                      frame gives a line (status squitters have none)
  --start-time T      UNIX time of simulated time 0, used by the SBS clock (default: now);
                      give it to get identical SBS bytes from two runs
  --truth FILE        write the ground truth as JSON to FILE (atomically) now and then and
                      at exit
  --truth-interval S  wall-clock seconds between truth writes (default 1)
  --quiet             print nothing but errors and the "serving ... on ADDR:PORT" line
  --help              this text

Served over TCP, the simulation runs while a client is connected and pauses otherwise; every
client receives the same stream from the moment it connects. Simulated time advances with the
frames (never with the wall clock), so output depends only on the options and the seed;
in live mode frames are only paced to the wall clock.
)";
}

// Example: "--rate=500" splits into name "--rate" and value "500", while "--rate 500" takes the
// next argument. A value taken from the next argument is used as it stands, even when it starts
// with "--".
std::optional<Options> parse_options(const std::vector<std::string> &args, std::string &error) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool has_value = false;
        // Only arguments that start with "--" are split, and they are split at the first '='. So
        // "--output=a=b" gives the value "a=b", and a flag such as "--quiet=1" is accepted with
        // its value ignored.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (name == "--no-horizon") {
            o.horizon = false;
            continue;
        }
        // Only value-taking options get this far, because the three flags have already continued.
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = "option " + name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        double d = 0;
        uint64_t u = 0;
        int64_t s = 0;
        bool ok = true;
        if (name == "--aircraft") {
            // The field is written even when `ok` is false. That does no harm, because a false
            // `ok` returns nullopt below and the half-filled Options is dropped. The upper bound
            // of 100000 also keeps the cast to int exact.
            ok = to_u64(value, u) && u >= 1 && u <= 100000;
            o.aircraft = static_cast<int>(u);
        } else if (name == "--lat") {
            ok = to_double(value, d) && std::fabs(d) <= 85.0;
            o.lat = d;
        } else if (name == "--lon") {
            ok = to_double(value, d) && std::fabs(d) <= 180.0;
            o.lon = d;
        } else if (name == "--radius") {
            ok = to_double(value, d) && d >= 1.0 && d <= 1000.0;
            o.radius_nm = d;
        } else if (name == "--antenna-height") {
            ok = to_double(value, d) && d >= 0.0 && d <= 5000.0;
            o.antenna_height_ft = d;
        } else if (name == "--rate") {
            ok = to_double(value, d) && d >= 0.0 && d <= 1e8;
            o.rate = d;
        } else if (name == "--format") {
            // The accepted names are whatever parse_format recognises.
            auto f = parse_format(value);
            ok = f.has_value();
            if (ok) o.format = *f;
        } else if (name == "--port") {
            // 0 is allowed; the server then takes the port the kernel picks.
            ok = to_u64(value, u) && u <= 65535;
            o.port = static_cast<int>(u);
        } else if (name == "--bind") {
            ok = !value.empty();
            o.bind = value;
        } else if (name == "--seed") {
            ok = to_u64(value, u);
            o.seed = u;
        } else if (name == "--duration") {
            ok = to_double(value, d) && d >= 0.0;
            o.duration = d;
        } else if (name == "--frames") {
            ok = to_u64(value, u);
            o.frames = u;
        } else if (name == "--damage") {
            ok = to_double(value, d) && d >= 0.0 && d <= 1.0;
            o.damage = d;
        } else if (name == "--garbage") {
            ok = to_double(value, d) && d >= 0.0 && d <= 0.9;
            o.garbage = d;
        } else if (name == "--truth") {
            ok = !value.empty();
            o.truth = value;
        } else if (name == "--truth-interval") {
            ok = to_double(value, d) && d > 0.0;
            o.truth_interval = d;
        } else if (name == "--output") {
            ok = !value.empty();
            o.output = value;
        } else if (name == "--start-time") {
            // Assigning engages the optional, and that is how the SBS clock tells an explicit
            // start time from "now".
            ok = to_i64(value, s);
            o.start_time = s;
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (!ok) {
            error = "bad value '" + value + "' for " + name;
            return std::nullopt;
        }
    }
    // Checked after the loop so that option order does not matter. Example: "--output out.bin"
    // alone fails, while adding "--frames 1000" passes. "--duration 0" counts as no duration, and
    // --help skips the check.
    if (!o.help && !o.output.empty() && o.duration <= 0.0 && o.frames == 0) {
        error = "--output needs --duration or --frames";
        return std::nullopt;
    }
    return o;
}

}  // namespace zp_sim
