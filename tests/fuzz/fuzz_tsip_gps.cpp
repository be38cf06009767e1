// Whatever a Radarcape's GPS port sends goes through the TSIP framing and the GPS packet decoder
// (timing, position, satellites). Nothing may crash, the satellite list stays within what the
// packets carried, and the GPS date the Beast decoder reads is a real calendar date or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "formats/zp_beast_format.h"
#include "formats/zp_trimble_decoder.h"
#include "formats/zp_tsip.h"
#include "zp_satellite_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    zp_trimble_reset_status();
    zp_tsip_framing framing(zp_decode_trimble_packet, "overflow");
    framing.zp_feed(std::span<const uint8_t>(data, size));
    const int date = zp_beast_gps.gps_date.load();
    if (date != 0 && !zp_tsip_date_is_valid(date / 10000, date / 100 % 100 + 1, date % 100))
        std::abort();
    std::lock_guard lock(zp_satellite_list_mutex);
    if (zp_satellite_manager_get_satellite_count() > size / 5) std::abort();
    zp_satellite_manager_update_active_prns(nullptr, 0);
    return 0;
}
