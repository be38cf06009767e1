// The configuration loader takes whatever text sits in the configuration file:
// it must refuse or apply it without crashing, and the views built from the
// resulting settings must still serialise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zp_settings_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (zp_load_config_text(text)) {
        zp_settings_get_json_copy(false, false);
        zp_client_needs_configuration();
    }
    zp_settings_set_defaults();
    return 0;
}
