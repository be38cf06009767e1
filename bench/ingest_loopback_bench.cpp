// A Beast receiver at full speed over loopback TCP: a sender thread writes a
// stream of real Mode S frames as fast as the socket takes them, and the
// client's own receive path takes them in — the common listen loop (select,
// 255-byte reads, echo port hand-off), the Beast framing, the frame decoder,
// the Mode S decoder and the aircraft update. Reports frames per second and
// fails the run if a single frame was lost on the way.
//
// The frames are the Mode S frames of the real recording in the shared data
// folder (Mode A/C replies left out: they are only counted, never decoded),
// repeated to make a few megabytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "formats/zp_beast_format.h"
#include "formats/zp_reader_loop.h"
#include "zp_aircraft_manager.h"
#include "zp_settings_manager.h"
#include "zp_thread_manager.h"

#ifndef ZP_REALDATA_DIR
#define ZP_REALDATA_DIR "tests/data"
#endif

namespace {

constexpr int kRepeats = 20;

struct beast_stream {
    std::vector<uint8_t> bytes;
    size_t frames = 0;
};

// The recording's Mode S frames, escaped again, kRepeats times over.
beast_stream make_stream() {
    std::ifstream in(ZP_REALDATA_DIR "/beast/ulss7_2018-04-03_61s_beast.bin", std::ios::binary);
    const std::vector<uint8_t> recording((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<uint8_t>> frames;
    zp_beast_framing cutter([&](std::span<const uint8_t> f) {
        if (f[0] == '2' || f[0] == '3') frames.emplace_back(f.begin(), f.end());
    });
    cutter.zp_feed(recording);
    const uint8_t next_start[] = {ZP_BEAST_ESCAPE, '1'};
    cutter.zp_feed(next_start);

    beast_stream stream;
    for (int r = 0; r < kRepeats; ++r) {
        for (const auto &f : frames) {
            stream.bytes.push_back(ZP_BEAST_ESCAPE);
            for (uint8_t b : f) {
                stream.bytes.push_back(b);
                if (b == ZP_BEAST_ESCAPE) stream.bytes.push_back(b);
            }
        }
        stream.frames += frames.size();
    }
    // The last frame is handed on when a next one starts.
    stream.bytes.push_back(ZP_BEAST_ESCAPE);
    stream.bytes.push_back('1');
    return stream;
}

// A connected loopback TCP pair: {client end, receiver end}.
bool loopback_pair(int &client, int &receiver) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        listen(listener, 1) != 0) {
        if (listener >= 0) close(listener);
        return false;
    }
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = client >= 0 &&
                    connect(client, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
                    (receiver = accept(listener, nullptr, nullptr)) >= 0;
    close(listener);
    return ok;
}

// Counts the frames the framing cuts before handing each to the real path.
class counting_framing : public zp_framing {
  public:
    size_t frames = 0;
    void zp_feed(std::span<const uint8_t> chunk) override { framing_.zp_feed(chunk); }

  private:
    zp_beast_framing framing_{[this](std::span<const uint8_t> f) {
        ++frames;
        zp_beast_process_frame(f);
    }};
};

void BM_BeastLoopbackIngest(benchmark::State &state) {
    static const beast_stream stream = make_stream();
    if (stream.frames == 0) {
        state.SkipWithError("recording not found");
        return;
    }
    zp_settings_set_select_timeout(5);
    size_t total = 0;
    double seconds = 0;
    for (auto _ : state) {
        zp_empty_aircraft_list();
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_INACTIVE);
        zp_set_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_ACTIVE);
        int sender = -1, receiver = -1;
        if (!loopback_pair(sender, receiver)) {
            state.SkipWithError("no loopback connection");
            return;
        }
        counting_framing framing;
        // The loop logs the end of the stream; keep that line off the report.
        std::fflush(stdout);
        const int saved_stdout = dup(STDOUT_FILENO);
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devnull, STDOUT_FILENO);

        const auto start = std::chrono::steady_clock::now();
        std::thread writer([&] {
            size_t at = 0;
            while (at < stream.bytes.size()) {
                const ssize_t n =
                    send(sender, stream.bytes.data() + at, stream.bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
            shutdown(sender, SHUT_WR);
        });
        zp_reader_listen_loop(receiver, framing);
        const auto end = std::chrono::steady_clock::now();
        writer.join();

        std::fflush(stdout);
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
        close(devnull);
        close(sender);
        close(receiver);
        const double elapsed = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (framing.frames != stream.frames) {
            state.SkipWithError(("lost frames: " + std::to_string(framing.frames) + " of " +
                                 std::to_string(stream.frames))
                                    .c_str());
            return;
        }
        total += framing.frames;
    }
    state.counters["frames_per_second"] = seconds > 0 ? static_cast<double>(total) / seconds : 0;
    state.counters["frames_per_run"] = static_cast<double>(stream.frames);
    state.counters["aircraft"] = static_cast<double>(([] {
        std::lock_guard lock(zp_aircraft_list_mutex);
        return zp_aircraft_count();
    })());
}

}  // namespace

BENCHMARK(BM_BeastLoopbackIngest)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();
