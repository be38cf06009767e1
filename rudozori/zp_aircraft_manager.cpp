#include "zp_aircraft_manager.h"

std::mutex zp_aircraft_list_mutex;

void zp_aircraft_list_lock() { zp_aircraft_list_mutex.lock(); }
void zp_aircraft_list_unlock() { zp_aircraft_list_mutex.unlock(); }
