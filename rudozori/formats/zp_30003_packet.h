// zp_30003_packet: one parsed SBS "30003" text line (MSG records). The line
// parser of the SBS reader fills it; zp_update_aircraft_30003 applies it.
// Every text field is absent (nullopt) when the line's field was empty.
#pragma once

#include <optional>
#include <string>

struct zp_30003_packet {
    std::optional<std::string> msg_type;  // field 0, begins with "MSG"
    int msg_subtype = 0;                  // field 1, transmission type 1-8
    std::optional<std::string> hex_code;  // field 4, aircraft address in hexadecimal
    std::optional<std::string> msg_date_generated;
    std::optional<std::string> msg_time_generated;
    std::optional<std::string> msg_date_logged;
    std::optional<std::string> msg_time_logged;
    // "<date> <time>"; absent when the date field is empty.
    std::optional<std::string> date_time_generated;
    std::optional<std::string> date_time_logged;
    std::optional<std::string> callsign;
    std::optional<std::string> altitude;
    std::optional<std::string> speed;
    std::optional<std::string> heading;
    std::optional<std::string> latitude;
    std::optional<std::string> longitude;
    std::optional<std::string> vertical_rate;
    std::optional<std::string> squawk;
    std::optional<std::string> ground_flag;
};
