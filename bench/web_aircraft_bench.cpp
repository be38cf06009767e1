// The web server's busiest request: "/ajax/aircraft" over loopback, through
// the real listener and connection threads, with 1000 aircraft that carry
// positions, Comm-B values and flight paths.
//
//   BM_AircraftJson          - building and serializing the view alone
//   BM_AircraftViewUnderLock - the part of that done with the aircraft table locked
//   BM_ServeAircraft         - one client: connect, request, read the whole answer
//   BM_ServeAircraftParallel - 16 clients at once; items_per_second = requests per second
//
// Arguments: flightpaths (0: "/ajax/aircraft", 1: "?flightpaths=1") and the
// number of points in each aircraft's flight path (100, or the 999 maximum).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "inc/zp_thread_manager.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"
#include "zp_web_server.h"

namespace {

constexpr int kAircraft = 1000;
constexpr int kFlags =
    ZP_MODES_FLAG_POSITION_VALID | ZP_MODES_FLAG_ALTITUDE_VALID | ZP_MODES_FLAG_HEADING_VALID |
    ZP_MODES_FLAG_SPEED_VALID | ZP_MODES_FLAG_VERT_RATE_VALID | ZP_MODES_FLAG_SQUAWK_VALID |
    ZP_MODES_FLAG_CALLSIGN_VALID | ZP_MODES_FLAG_CATEGORY_VALID | ZP_MODES_FLAG_AIR_GROUND_VALID |
    ZP_MODES_FLAG_BDS40_SELECTED_ALTITUDE_VALID | ZP_MODES_FLAG_BDS40_BAROMETER_VALID |
    ZP_MODES_FLAG_BDS50_ROLL_ANGLE_VALID | ZP_MODES_FLAG_BDS50_TRACK_ANGLE_VALID |
    ZP_MODES_FLAG_BDS50_GROUND_SPEED_VALID | ZP_MODES_FLAG_BDS50_TRUE_AIR_SPEED_VALID |
    ZP_MODES_FLAG_BDS60_INDICATED_AIR_SPEED_VALID | ZP_MODES_FLAG_BDS60_MAGNETIC_HEADING_VALID |
    ZP_MODES_FLAG_BDS60_MACH_VALID;

int g_points = -1;

// (Re)fills the table: kAircraft aircraft around the receiver, each seen just
// now with fresh Comm-B values and a flight path of `points` points.
void fill_table(int points) {
    const zp_timestamp now = zp_current_monotonic_time_secs();
    if (points != g_points) {
        zp_empty_aircraft_list();
        for (int i = 0; i < kAircraft; ++i) zp_add_aircraft(0x400000u + static_cast<uint32_t>(i));
    }
    std::lock_guard lock(zp_aircraft_list_mutex);
    int i = 0;
    for (zp_aircraft *a = zp_aircraft_list_ptr(); a != nullptr; a = a->next, ++i) {
        a->bFlags = kFlags;
        std::snprintf(a->callsign, sizeof(a->callsign), "BAW%04d", i);
        std::snprintf(a->squawk_string, sizeof(a->squawk_string), "%04o", i % 4096);
        std::snprintf(a->category_string, sizeof(a->category_string), "A3");
        std::snprintf(a->reg, sizeof(a->reg), "G-B%03d", i % 1000);
        std::snprintf(a->type, sizeof(a->type), "A320");
        std::snprintf(a->route, sizeof(a->route), "LHR-JFK");
        a->altitude = 1000 + (i * 37) % 40000;
        a->heading = i % 360;
        a->speed = 250 + i % 200;
        a->vert_rate = (i % 5 - 2) * 640;
        a->position = {51.0 + (i % 100) * 0.02, -1.0 + (i / 100) * 0.2, now, a->speed, a->altitude};
        a->last_seen_time = now;
        a->bds40_seen_time = a->bds50_seen_time = a->bds60_seen_time = now;
        a->bds40_selected_altitude = 36000;
        a->bds40_barometer = 1013.2;
        a->bds50_roll_angle = -2.5;
        a->bds50_track_angle = 271.4;
        a->bds50_ground_speed = 452;
        a->bds50_true_air_speed = 448;
        a->bds60_indicated_air_speed = 280;
        a->bds60_magnetic_heading = 269.1;
        a->bds60_mach = 0.78;
        if (points == g_points && a->position_list) continue;
        a->position_list = std::make_unique<zp_lat_lon_list>();
        for (int p = 0; p < points; ++p) {
            a->position_list->points.push_back({a->position.lat - p * 0.001,
                                                a->position.lon - p * 0.0015, now - points + p,
                                                a->speed, a->altitude});
        }
    }
    g_points = points;
}

// The real listener on an ephemeral port, started once for the process.
int server_port() {
    static const int port = [] {
        zp_init_thread_state_manager();
        zp_settings_set_web_server_port(0);
        zp_settings_set_select_timeout(1);
        zp_settings_set_user_latitude(51.47);
        zp_settings_set_user_longitude(-0.45);
        std::thread(zp_init_web_server, nullptr).detach();
        while (zp_web_server_bound_port() <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return zp_web_server_bound_port();
    }();
    return port;
}

// One request on a new connection; the number of bytes received, 0 on failure.
size_t fetch(int port, const std::string &request) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    size_t total = 0;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        static thread_local char buffer[1 << 16];
        ssize_t n;
        while ((n = recv(s, buffer, sizeof(buffer), 0)) > 0) total += static_cast<size_t>(n);
    }
    close(s);
    return total;
}

std::string aircraft_request(bool flightpaths) {
    return std::string("GET /ajax/aircraft") + (flightpaths ? "?flightpaths=1" : "") +
           " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

void BM_AircraftJson(benchmark::State &state) {
    fill_table(static_cast<int>(state.range(1)));
    const bool flightpaths = state.range(0) != 0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto json = zp_aircraft_json_string(flightpaths);
        bytes = json ? json->size() : 0;
        benchmark::DoNotOptimize(json);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

// The part of the view built while the aircraft table is locked (the
// receive path waits for it).
void BM_AircraftViewUnderLock(benchmark::State &state) {
    fill_table(static_cast<int>(state.range(1)));
    const bool flightpaths = state.range(0) != 0;
    for (auto _ : state) {
        std::lock_guard lock(zp_aircraft_list_mutex);
        benchmark::DoNotOptimize(zp_aircraft_json(flightpaths));
    }
}

void BM_ServeAircraft(benchmark::State &state) {
    fill_table(static_cast<int>(state.range(1)));
    const int port = server_port();
    const std::string request = aircraft_request(state.range(0) != 0);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = fetch(port, request);
        if (bytes == 0) state.SkipWithError("no answer");
    }
    state.counters["response_bytes"] = static_cast<double>(bytes);
}

void BM_ServeAircraftParallel(benchmark::State &state) {
    if (state.thread_index() == 0) fill_table(static_cast<int>(state.range(1)));
    const int port = server_port();
    const std::string request = aircraft_request(state.range(0) != 0);
    for (auto _ : state) {
        if (fetch(port, request) == 0) state.SkipWithError("no answer");
    }
    state.SetItemsProcessed(state.iterations());
}

void paths(benchmark::internal::Benchmark *b) {
    b->ArgNames({"flightpaths", "points"});
    b->Args({0, 100})->Args({1, 100})->Args({1, 999});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_AircraftJson)->Apply(paths);
BENCHMARK(BM_AircraftViewUnderLock)->Apply(paths);
BENCHMARK(BM_ServeAircraft)->Apply(paths)->UseRealTime();
BENCHMARK(BM_ServeAircraftParallel)
    ->ArgNames({"flightpaths", "points"})
    ->Args({0, 100})
    ->Args({1, 100})
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
