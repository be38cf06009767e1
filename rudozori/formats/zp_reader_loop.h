// zp_reader_loop: the listen loop that every client-thread reader shares —
// wait with the select_timeout setting, read up to 255 bytes, pass the chunk
// through the format's framing, then copy it unchanged to the echo port.
//
// Runs on the client thread only and keeps no state beyond one call. A reader
// that gives up the connection sets the client thread to restarting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Receive buffer of one read, and the most bytes any reader holds for one frame.
inline constexpr size_t ZP_READ_BUFFER_SIZE = 255;
inline constexpr size_t ZP_MAX_FRAME_BYTES = 255;

// A format's framing: fed every byte of every chunk in order, it cuts frames
// and hands them on (decoder, aircraft update, MLAT buffer). Testable without
// sockets: feed it bytes.
class zp_framing {
public:
    virtual ~zp_framing() = default;
    virtual void zp_feed(std::span<const uint8_t> chunk) = 0;
};

// Reads fd until the client thread is no longer active (see the header comment).
// The wait for data is the select_timeout setting, read once at entry.
void zp_reader_listen_loop(int fd, zp_framing &framing);
// The same with the wait given in seconds (a source that is quiet by nature
// waits longer than the setting).
void zp_reader_listen_loop(int fd, zp_framing &framing, int timeout_secs);
