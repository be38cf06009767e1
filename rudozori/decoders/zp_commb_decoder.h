// zp_commb_decoder: the Comm-B (MB) field of DF20/21 replies. The register
// number is not transmitted, so it is inferred by testing the 56 bits against
// the layouts of BDS 2,0 (identification), 4,0 (selected vertical intention),
// 5,0 (track and turn) and 6,0 (heading and speed); the first that fits wins.
//
// Pure functions of the frame: no lock, no allocation, no logging.
#pragma once

#include <cstdint>
#include <span>

#include "zp_modes_decoder.h"

// Infers and decodes the register in bytes 4-10 of a DF20/21 frame. Sets only
// the fields of the register found and their flag bits; bds stays 0.
void zp_decode_commb(zp_modes_message &mm);

// Each register test takes the 7 MB bytes. 0 when the register fitted and was
// decoded; otherwise the negative code of the first rule that failed
// (-40..-46, -50..-56, -60..-65), and mm is left untouched.
int zp_decode_bds40(std::span<const uint8_t, 7> mb, zp_modes_message &mm);
int zp_decode_bds50(std::span<const uint8_t, 7> mb, zp_modes_message &mm);
int zp_decode_bds60(std::span<const uint8_t, 7> mb, zp_modes_message &mm);

// Eight 6-bit characters from six bytes through ais_charset, NUL-terminated
// (callsign must hold 9 chars). Shared by the identification squitter and
// BDS 2,0.
void zp_decode_ais_callsign(std::span<const uint8_t, 6> bytes, char *callsign);
