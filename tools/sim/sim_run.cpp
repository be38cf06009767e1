/*
 * Runs the simulator in one of two modes. run_to_output writes the stream to a file or standard
 * output as fast as possible, and run_server serves it to TCP clients from a single-threaded poll
 * loop. Both draw bytes from ByteStream, which pairs the frame generator with the format writer
 * and holds one look-ahead frame, so a caller can learn when the next frame is due without
 * consuming it. SIGINT and SIGTERM only set a flag that both loops test between passes, so a stop
 * still ends with a forced truth write (when --truth is set) and the closing report. In the server
 * every client gets the same chunk appended to its own pending buffer, and simulated time follows
 * the wall clock only while a client is connected.
 */
#include "sim_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sim_truth.h"

namespace zp_sim {
namespace {

// volatile sig_atomic_t is the type a signal handler may set; both run loops poll it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// sa_flags stays zero, so no SA_RESTART is set. Ignoring SIGPIPE makes a write to a closed pipe or
// socket fail with EPIPE instead of killing the process, and run_to_output relies on that EPIPE to
// stop quietly.
void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Monotonic seconds, so pacing and truth intervals do not jump when the system clock is set; only
// differences between two values mean anything.
double wall_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int64_t epoch_ms_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// --start-time is in seconds, so 1000 becomes 1000000 ms; without it the current system time is
// used.
int64_t start_epoch_ms(const Options &o) {
    return o.start_time ? *o.start_time * 1000 : epoch_ms_now();
}

// Owns a file descriptor.
class Fd {
  public:
    // Move-only owner. A moved-from Fd holds -1 so that only one owner closes the descriptor.
    // Clients use -1 as the "gone" mark, and the cleanup pass at the end of the server loop
    // removes those clients.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// `sent` is an offset into `pending`, so a partial send needs no erase from the front; backlog()
// is the count of bytes still unsent.
struct Client {
    Fd fd;
    std::string pending;
    size_t sent = 0;  // bytes of `pending` already written
    std::string peer;
    size_t backlog() const { return pending.size() - sent; }
};

constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kClientHighWater = 256 * 1024;         // fast mode: refill below this
constexpr size_t kClientMaxBacklog = 16 * 1024 * 1024;  // live mode: drop a client that stalls

// The guard on `wall` avoids a division by zero when the run took no measurable time.
void report(const Options &o, const ByteStream &s, size_t bytes, double wall) {
    if (o.quiet) return;
    double rate = wall > 0 ? static_cast<double>(s.frames()) / wall : 0.0;
    std::fprintf(stderr,
                 "rudozori-sim: %llu frames, %zu bytes, %.1f simulated s in %.2f s (%.0f "
                 "frames/s)\n",
                 static_cast<unsigned long long>(s.frames()), bytes, s.generator().now(), wall,
                 rate);
}

// next_truth starts at 0, so the first call writes at once; `force` ignores the timer for the
// final write. The deadline moves forward before the write, so a failing write is retried only
// after the next interval, not on every pass.
bool maybe_write_truth(const Options &o, const ByteStream &s, double &next_truth, bool force) {
    if (o.truth.empty()) return true;
    double now = wall_now();
    if (!force && now < next_truth) return true;
    next_truth = now + o.truth_interval;
    if (!write_truth(s.generator(), o.truth)) {
        std::fprintf(stderr, "rudozori-sim: cannot write %s: %s\n", o.truth.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Loops over short writes and retries EINTR. Any other error returns false and leaves errno for
// the caller, which tests it for EPIPE.
bool write_all(int fd, const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Beast is the only format that enables mode_ac, and SBS the only one that enables sbs_info.
GeneratorConfig generator_config(const Options &o) {
    GeneratorConfig c;
    c.world.aircraft = o.aircraft;
    c.world.receiver_lat = o.lat;
    c.world.receiver_lon = o.lon;
    c.world.radius_nm = o.radius_nm;
    c.world.radio_horizon = o.horizon;
    c.world.antenna_height_ft = o.antenna_height_ft;
    c.world.seed = o.seed;
    c.rate = o.rate;
    c.damage = o.damage;
    c.mode_ac = o.format == Format::kBeast;
    c.sbs_info = o.format == Format::kSbs;
    return c;
}

// counter_base comes from one splitmix step of a copy of the seed, so the same seed always gives
// the same base and the same bytes; `o.seed` itself is left unchanged.
WriterConfig writer_config(const Options &o, int64_t epoch_ms) {
    WriterConfig c;
    c.format = o.format;
    c.garbage = o.garbage;
    c.seed = o.seed;
    uint64_t x = o.seed;
    c.counter_base = Rng::splitmix(x) & 0xFFFFFFFFFFull;  // 40 bits: no wrap for a day
    c.epoch_ms = epoch_ms;
    return c;
}

ByteStream::ByteStream(const Options &o, int64_t epoch_ms)
    : gen_(generator_config(o)), writer_(writer_config(o, epoch_ms)) {}

// The frame is pulled from the generator only once and then kept until fill writes it. Repeated
// calls therefore return the same time without advancing the simulation.
double ByteStream::next_time() {
    if (!has_held_) {
        gen_.next(held_);
        has_held_ = true;
    }
    return held_.time;
}

// Stops at the byte budget, at `max_frames`, or at a frame later than `until`, which stays held
// for the next call. The budget is tested before each frame, so `out` can overshoot it by one
// frame. frames_ counts over the stream's whole life: with max_frames 1000 and frames_ 990, at
// most 10 more are added. In SBS format a frame may add no bytes, so the count can be nonzero
// while `out` stays empty.
uint64_t ByteStream::fill(std::string &out, double until, size_t max_bytes, uint64_t max_frames) {
    uint64_t added = 0;
    while (out.size() < max_bytes && (max_frames == 0 || frames_ < max_frames)) {
        if (next_time() > until) break;
        writer_.write(held_, out);
        has_held_ = false;
        ++frames_;
        ++added;
    }
    return added;
}

// "-" writes to standard output, which `owned` never holds and so never closes. Simulated time
// here is bounded only by --duration or --frames, and parse_options demands one of them.
int run_to_output(const Options &o) {
    install_signals();
    Fd owned;
    int fd = STDOUT_FILENO;
    if (o.output != "-") {
        owned = Fd(::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (owned.get() < 0) {
            std::fprintf(stderr, "rudozori-sim: cannot open %s: %s\n", o.output.c_str(),
                         std::strerror(errno));
            return 1;
        }
        fd = owned.get();
    }
    ByteStream stream(o, start_epoch_ms(o));
    double until = o.duration > 0.0 ? o.duration : 1e300;
    double t0 = wall_now(), next_truth = 0.0;
    size_t total = 0;
    std::string buf;
    buf.reserve(2 * kChunkBytes);
    int rc = 0;
    while (!g_stop) {
        buf.clear();
        uint64_t n = stream.fill(buf, until, kChunkBytes, o.frames);
        if (!write_all(fd, buf)) {
            if (errno == EPIPE) break;  // the reader had enough (e.g. "| head")
            std::fprintf(stderr, "rudozori-sim: write failed: %s\n", std::strerror(errno));
            rc = 1;
            break;
        }
        total += buf.size();
        // Both must hold: in SBS format a pass can write frames yet produce no bytes, and that is
        // not the end.
        if (n == 0 && buf.empty()) break;  // limit reached
        if (!maybe_write_truth(o, stream, next_truth, false)) rc = 1;
    }
    if (!maybe_write_truth(o, stream, next_truth, true)) rc = 1;
    report(o, stream, total, wall_now() - t0);
    return rc;
}

// Without --duration or --frames, the server loop ends only through a signal.
int run_server(const Options &o) {
    install_signals();
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) {
        std::fprintf(stderr, "rudozori-sim: socket: %s\n", std::strerror(errno));
        return 1;
    }
    int one = 1;
    // SO_REUSEADDR lets a restart bind the port while connections from the last run linger in
    // TIME_WAIT.
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    // inet_pton takes numeric addresses only, so the one name it would reject is mapped by hand.
    std::string host = o.bind == "localhost" ? "127.0.0.1" : o.bind;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "rudozori-sim: bad bind address %s\n", o.bind.c_str());
        return 1;
    }
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        listen(listener.get(), 16) < 0) {
        std::fprintf(stderr, "rudozori-sim: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port,
                     std::strerror(errno));
        return 1;
    }
    socklen_t len = sizeof addr;
    // Reads back the port the kernel chose when --port is 0.
    getsockname(listener.get(), reinterpret_cast<sockaddr *>(&addr), &len);
    int port = ntohs(addr.sin_port);
    {  // always printed: with --port 0 it is the only way to learn the port
        std::printf("rudozori-sim: serving %s on %s:%d (%d aircraft around %.4f,%.4f, seed %llu)\n",
                    format_name(o.format), o.bind.c_str(), port, o.aircraft, o.lat, o.lon,
                    static_cast<unsigned long long>(o.seed));
        std::fflush(stdout);
    }

    ByteStream stream(o, start_epoch_ms(o));
    const bool fast = o.rate <= 0.0;
    std::vector<Client> clients;
    std::string chunk;
    double t0 = wall_now(), next_truth = 0.0;
    // -1 means no client has connected yet; --duration is counted from the first connection.
    double first_client = -1.0;
    double sim_origin = 0.0;  // wall time at which simulated time 0 happened (live mode)
    bool paused = true;
    size_t total = 0;

    while (!g_stop) {
        // Accept whoever is waiting.
        for (;;) {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int fd = accept4(listener.get(), reinterpret_cast<sockaddr *>(&peer), &plen,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            Client c;
            c.fd = Fd(fd);
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            c.peer = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
            if (!o.quiet)
                std::fprintf(stderr, "rudozori-sim: client %s connected\n", c.peer.c_str());
            clients.push_back(std::move(c));
        }
        double now = wall_now();
        if (!clients.empty()) {
            if (first_client < 0.0) first_client = now;
            if (paused) {
                // Re-anchoring on resume lets simulated time continue where it paused instead of
                // jumping over the idle wall time. Example: the generator is at 120 s and the wall
                // clock reads 1000 s, so the origin is 880; a frame at simulated 120.5 s is then
                // due at wall time 1000.5 s.
                sim_origin = now - stream.generator().now();
                paused = false;
            }
        } else {
            paused = true;
        }
        if (o.duration > 0.0 && first_client >= 0.0 && now - first_client >= o.duration) break;
        // Reaching the frame limit ends the run only after every client has received all of its
        // queued bytes.
        if (o.frames > 0 && stream.frames() >= o.frames) {
            bool drained = true;
            for (const auto &c : clients) drained = drained && c.backlog() == 0;
            if (drained) break;
        }

        // Produce.
        if (!clients.empty()) {
            chunk.clear();
            if (fast) {
                size_t least = SIZE_MAX;
                for (const auto &c : clients) least = std::min(least, c.backlog());
                // Produces as soon as any one client has less than 256 KiB queued. With no time
                // limit, the chunk is filled up to the byte budget.
                if (least < kClientHighWater) stream.fill(chunk, 1e300, kChunkBytes, o.frames);
            } else {
                // Takes every frame whose simulated time has come, at most one chunk per pass, so
                // a late start catches up over several passes.
                stream.fill(chunk, now - sim_origin, kChunkBytes, o.frames);
            }
            if (!chunk.empty()) {
                total += chunk.size();
                for (auto &c : clients) {
                    // A fully sent buffer is emptied before appending, so it does not grow without
                    // bound.
                    if (c.sent > 0 && c.sent == c.pending.size()) {
                        c.pending.clear();
                        c.sent = 0;
                    }
                    c.pending += chunk;
                }
            }
        }

        // Send what each client can take; drop the ones that went away or stall for good.
        for (auto &c : clients) {
            // EAGAIN means the socket buffer is full, and the rest waits for a later pass. A
            // return of 0 or any other error marks the client gone.
            while (c.backlog() > 0) {
                ssize_t n = send(c.fd.get(), c.pending.data() + c.sent, c.backlog(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    c.sent += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                c.fd.reset();
                break;
            }
            // Erases the sent prefix only once more than 64 KiB and more than half the buffer has
            // gone, which keeps erase costs amortised. Example: 100 KiB pending with 70 KiB sent
            // leaves 30 KiB.
            if (c.sent > kChunkBytes && c.sent * 2 > c.pending.size()) {
                c.pending.erase(0, c.sent);
                c.sent = 0;
            }
            // Only live mode drops a client for its backlog; here over 16 MiB of unsent bytes.
            if (!fast && c.backlog() > kClientMaxBacklog) {
                if (!o.quiet)
                    std::fprintf(stderr, "rudozori-sim: client %s too slow, dropped\n",
                                 c.peer.c_str());
                c.fd.reset();
            }
        }

        // Wait for sockets, or until the next frame is due.
        std::vector<pollfd> fds;
        // The listener is always at index 0, which is why the read loop below starts at 1.
        fds.push_back({listener.get(), POLLIN, 0});
        for (const auto &c : clients) {
            if (c.fd.get() < 0) continue;
            // POLLIN is watched so that a closing client is noticed; POLLOUT only when bytes are
            // waiting.
            short ev = POLLIN;
            if (c.backlog() > 0) ev |= POLLOUT;
            fds.push_back({c.fd.get(), ev, 0});
        }
        // With no clients, the loop wakes every 200 ms to check the stop flag and the time limit.
        // In fast mode the timeout is 0 while some client is below the high-water mark. In live
        // mode it is the time to the next due frame, 0 if overdue and otherwise clamped to 1..100
        // ms: a frame due in 3.4 ms gives 3, and one due in 0.5 s gives 100.
        int timeout_ms = 200;
        if (!clients.empty()) {
            if (fast) {
                size_t least = SIZE_MAX;
                for (const auto &c : clients)
                    if (c.fd.get() >= 0) least = std::min(least, c.backlog());
                timeout_ms = least < kClientHighWater ? 0 : 200;
            } else {
                double due = sim_origin + stream.next_time() - wall_now();
                timeout_ms =
                    due <= 0 ? 0 : std::min(100, std::max(1, static_cast<int>(due * 1000)));
            }
        }
        int ready = poll(fds.data(), fds.size(), timeout_ms);
        if (ready > 0) {
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char sink[512];
                // Whatever a client sends is read and thrown away. A return of 0 (orderly close),
                // or an error other than EAGAIN or EINTR, marks the client with that descriptor
                // gone.
                ssize_t n = recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    for (auto &c : clients)
                        if (c.fd.get() == fds[i].fd) c.fd.reset();
                }
            }
        }
        // Removes the clients whose descriptor was reset during this pass; their sockets are
        // already closed.
        for (auto it = clients.begin(); it != clients.end();) {
            if (it->fd.get() < 0) {
                if (!o.quiet)
                    std::fprintf(stderr, "rudozori-sim: client %s gone\n", it->peer.c_str());
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        // A failed periodic write is reported on stderr but does not change the exit code; only
        // the final forced write decides it.
        maybe_write_truth(o, stream, next_truth, false);
    }
    int rc = maybe_write_truth(o, stream, next_truth, true) ? 0 : 1;
    report(o, stream, total, wall_now() - t0);
    return rc;
}

}  // namespace zp_sim
