// Whatever arrives on the NTP socket goes through the packet decoder and the
// reply checks; an accepted reply then goes through the offset and delay
// arithmetic. None of it may crash or overflow, whatever the bytes say.
//
// Input: the reply (48 bytes or more are a whole packet, fewer must be
// refused), optionally followed at offset 48 by 8 bytes naming the request's
// transmit time; without them the reply is taken to echo our request, so the
// later checks and the arithmetic are reached too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ntp/zp_ntp_manager.h"

namespace {
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto reply = zp_ntp_decode_packet(bytes);
    if (!reply) return 0;

    ntp_timestamp request = reply->originate_tm;
    if (size >= ZP_NTP_PACKET_SIZE + 8)
        request = {be32(data + ZP_NTP_PACKET_SIZE), be32(data + ZP_NTP_PACKET_SIZE + 4)};
    const zp_ntp_reply_check check = zp_ntp_validate_reply(*reply, request);
    if (check.verdict != ZP_NTP_REPLY_OK) return 0;

    struct timespec t1 {
    }, t2{}, t3{}, t4{}, offset{}, delay{}, corrected{};
    zp_ntp_to_timespec(&reply->originate_tm, &t1);
    zp_ntp_to_timespec(&reply->receive_tm, &t2);
    zp_ntp_to_timespec(&reply->transmit_tm, &t3);
    zp_ntp_to_timespec(&reply->reference_tm, &t4);
    zp_ntp_offset_and_delay(t1, t2, t3, t4, &offset, &delay);
    zp_add_timespec(&t4, &offset, &corrected);
    struct timespec back {};
    zp_double_to_timespec(zp_timespec_to_double(&corrected) / zp_timespec_to_double(&delay), &back);
    zp_abs_timespec(&back, &back);
    return 0;
}
