// Arbitrary frames through the Mode S decoder and on into the aircraft
// update, as a receiver would deliver them. Nothing may crash, read out of
// bounds or grow without bound, whatever the 14 bytes say.
//
// Input: records of 15 bytes, a control byte and a frame.
//   control bits 0-1: receiver format (Beast, Kinetic, AVR, playback)
//   control bit 2:    make the parity valid, so that random payloads reach
//                     the field decoders (residual 0 for DF11/17/18, else the
//                     address of an aircraft accepted earlier in this input)
//   control bits 3-7: seconds since the previous frame, in quarters
// The aircraft table is emptied at the start of every input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "decoders/zp_modes_decoder.h"
#include "zp_aircraft.h"
#include "zp_aircraft_manager.h"

namespace {

void zp_fuzz_fix_parity(std::array<uint8_t, 14> &frame, uint32_t known_address) {
    const int df = frame[0] >> 3;
    const int bits = (df & 0x10) ? 112 : 56;
    const int last = bits / 8 - 3;
    frame[last] = frame[last + 1] = frame[last + 2] = 0;
    const bool clear = df == 11 || df == 17 || df == 18;
    const uint32_t parity = zp_modes_checksum(frame, bits) ^ (clear ? 0 : known_address);
    frame[last] = static_cast<uint8_t>(parity >> 16);
    frame[last + 1] = static_cast<uint8_t>(parity >> 8);
    frame[last + 2] = static_cast<uint8_t>(parity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static constexpr zp_receiver_format formats[4] = {
        ZP_RECEIVER_FORMAT_BEAST, ZP_RECEIVER_FORMAT_KINETIC, ZP_RECEIVER_FORMAT_AVRTCP,
        ZP_RECEIVER_FORMAT_PLAYBACK};
    zp_empty_aircraft_list();
    uint32_t known_address = 0;
    uint64_t counter = 0;
    zp_timestamp now = 1000.0;

    for (size_t off = 0; off + 15 <= size; off += 15) {
        const uint8_t control = data[off];
        std::array<uint8_t, 14> frame;
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = data[off + 1 + i];
        if (control & 0x04) zp_fuzz_fix_parity(frame, known_address);

        now += (control >> 3) * 0.25;
        counter += (control >> 3) * 3000000ULL;
        const zp_receiver_format format = formats[control & 3];
        const uint64_t stamp =
            format == ZP_RECEIVER_FORMAT_KINETIC ? (counter & 0xFFFFFF) : counter;

        auto message = zp_decode_modes_message(frame, stamp, format);
        if (!message) continue;
        known_address = message->decimal_adshex;
        zp_update_aircraft(*message, now);
    }
    zp_empty_aircraft_list();
    return 0;
}
