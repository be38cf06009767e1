// zp_reader_loop: the listen loop that every client-thread reader shares —
// wait with the select_timeout setting, read what has arrived (up to 64 KiB),
// pass the chunk through the format's framing, then copy it unchanged to the
// echo port.
//
// A receiver sends a few hundred frames a second in small pieces; waking for
// each piece costs more than the frames. So after a small read the loop
// waits before the next one (ZP_READ_BATCH_MS after the read on a network
// connection, ZP_READ_BATCH_SERIAL_MS on a serial line, whose kernel buffer
// is small; after that wait a socket is read at once, select only when it
// gave nothing), and the frames of one read are taken
// together: one lock of the aircraft table, one clock reading, the counters
// added once. Every frame still arrives, in order; the wait only delays it.
//
// Runs on the client thread only and keeps no state beyond one call. A reader
// that gives up the connection sets the client thread to restarting. Bytes
// that make no valid frame for 30 s are reported once (zp_frame_watch).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "../inc/zp_helpers.h"

// Receive buffer of one read, and the most bytes any reader holds for one frame.
inline constexpr size_t ZP_READ_BUFFER_SIZE = 64 * 1024;
inline constexpr size_t ZP_MAX_FRAME_BYTES = 255;
// The wait after a small read (below ZP_READ_BATCH_BELOW_BYTES): the most a
// frame is delayed on its way to the aircraft table and the echo port. A
// larger read means a fast source (a replay, a busy link): the loop reads on
// without waiting, so that it never holds the sender back.
inline constexpr int ZP_READ_BATCH_MS = 100;
inline constexpr int ZP_READ_BATCH_SERIAL_MS = 20;
inline constexpr size_t ZP_READ_BATCH_BELOW_BYTES = ZP_READ_BUFFER_SIZE / 4;

// A format's framing: fed every byte of every chunk in order, it cuts frames
// and hands them on (decoder, aircraft update, MLAT buffer). Testable without
// sockets: feed it bytes. A frame refused on the way is counted as a bad frame
// in the statistics, never logged one by one: a receiver sending another
// format than the configured one would flood the log.
class zp_framing {
public:
    zp_framing() = default;
    // The default handlers of the framings count into the object itself.
    zp_framing(const zp_framing &) = delete;
    zp_framing &operator=(const zp_framing &) = delete;
    virtual ~zp_framing() = default;
    virtual void zp_feed(std::span<const uint8_t> chunk) = 0;
    // Whether the frames of one chunk may be taken under one lock of the
    // aircraft table. SBS says no: it may log any of its lines, and its log
    // lines are written with the table unlocked.
    virtual bool zp_batches_frames() const { return true; }
    // Called for a batched chunk, with the aircraft table locked, just before
    // zp_feed: a framing that can tell its frames' addresses cheaply asks the
    // caches for their records here. Nothing by default.
    virtual void zp_prepare(std::span<const uint8_t> chunk) { (void)chunk; }
    // Called after every wait for data, whatever it gave (data, time-out,
    // error), before the loop acts on it: a reader that sends its receiver
    // commands of its own (the ZP Radar board) sends them here, so that a
    // silent receiver still gets them. Nothing by default.
    virtual void zp_after_wait(int fd) { (void)fd; }

    // Valid frames this framing has handed on so far (a Mode S frame that
    // passed its parity, a Mode A/C reply, a receiver status or information
    // packet, a parsed SBS line). Counted by the default handlers only.
    uint64_t zp_valid_frames() const { return valid_frames_; }

protected:
    void zp_count_frame(bool valid) {
        if (valid) ++valid_frames_;
    }

private:
    uint64_t valid_frames_ = 0;
};

// Bytes without a valid frame for this long get one log line.
inline constexpr zp_timestamp ZP_NO_VALID_FRAME_SECS = 30;

// Watches one connection for bytes that never make a valid frame, which is
// what a wrong data_format looks like: one log line naming the configured
// format once 30 s of received bytes have given no valid frame, then quiet
// until valid frames have come again. Time is passed in.
class zp_frame_watch {
public:
    explicit zp_frame_watch(int data_format) : data_format_(data_format) {}
    // A chunk of bytes arrived at now; valid_frames is the framing's count
    // after the chunk.
    void zp_bytes_received(zp_timestamp now, size_t bytes, uint64_t valid_frames);

private:
    int data_format_;
    uint64_t valid_frames_ = 0;
    std::optional<zp_timestamp> since_;  // first chunk after the last valid frame
    uint64_t bytes_ = 0;                 // bytes since then
    bool reported_ = false;
};

// The name of a data_format value as users know it ("Beast", "AVR", ...).
const char *zp_receiver_format_name(int data_format);

// Reads fd until the client thread is no longer active (see the header comment).
// The wait for data is the select_timeout setting, read once at entry.
void zp_reader_listen_loop(int fd, zp_framing &framing);
// The same with the wait given in seconds (a source that is quiet by nature
// waits longer than the setting).
void zp_reader_listen_loop(int fd, zp_framing &framing, int timeout_secs);
