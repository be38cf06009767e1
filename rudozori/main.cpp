// The Linux entry of rudozori: a console or daemon program with the same
// lifecycle as the desktop shell — start the client, run the client thread,
// wait until it is terminating, shut down, then run a pending restart script.
#include "zp_client.h"
#include "zp_entry.h"
#include "inc/zp_helpers.h"
#include "inc/zp_thread_manager.h"

int main(int argc, char **argv) {
    zp_entry_block_signals();
    if (!zp_init_client(argc, argv)) {
        zp_client_shutdown();
        zp_entry_exit(0);
    }
    zp_entry_start_signal_thread();
    zp_entry_start_client_thread();
    zp_wait_for_thread_state(ZP_CLIENT_THREAD, ZP_THREAD_STATE_TERMINATING);
    zp_entry_finish();
}
