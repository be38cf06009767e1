/*
 * Tests how aircraft records, client metadata, ticks and auth requests are packed into protobuf-c
 * messages for the data stream. Aircraft records go through the generated pack and unpack code so
 * that each check sees the bytes as a receiver of the stream would decode them. Between them the
 * tests cover the saturating numeric conversions, the rule that a field appears only when it is
 * both valid and dirty, copying of strings out of the aircraft, MLAT values taking precedence, and
 * how the tick counters are taken and restored. The settings-based tests reset defaults and
 * statistics around each case because packing reads that shared state.
 */
#include "data/zp_data_proxy_stream_proto.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "data/zp_data_stats.h"
#include "zp_aircraft.h"
#include "zp_settings_manager.h"

namespace {

// A fixed UTC time and monotonic clock passed to every pack call. Ages in the records are taken
// against kMono, so kMono - 2.7 is an age of 2.7 s.
constexpr zp_timestamp kUtc = 1700000000.0;
constexpr zp_timestamp kMono = 5000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Packs a record and unpacks it again with the generated code, so that the
// tests see what the server would see.
template <typename T, size_t (*Size)(const T *), size_t (*Pack)(const T *, uint8_t *),
          T *(*Unpack)(ProtobufCAllocator *, size_t, const uint8_t *),
          void (*Free)(T *, ProtobufCAllocator *)>
struct wire {
    // Releases a message that Unpack allocated, using the library's default allocator (nullptr) to
    // match the unpack call.
    struct deleter {
        void operator()(T *m) const { Free(m, nullptr); }
    };
    using ptr = std::unique_ptr<T, deleter>;
    // Sizes a buffer exactly with Size, packs into it and unpacks a separate copy. A null result
    // from Unpack becomes a null ptr, which callers assert against.
    static ptr round_trip(const T *record) {
        std::vector<uint8_t> bytes(Size(record));
        Pack(record, bytes.data());
        return ptr(Unpack(nullptr, bytes.size(), bytes.data()));
    }
};
using payload_wire = wire<ZPC__C2SUploadPayload, zpc__c2_s__upload_payload__get_packed_size,
                          zpc__c2_s__upload_payload__pack, zpc__c2_s__upload_payload__unpack,
                          zpc__c2_s__upload_payload__free_unpacked>;
using metadata_wire = wire<ZPC__C2SClientMetadata, zpc__c2_s__client_metadata__get_packed_size,
                           zpc__c2_s__client_metadata__pack, zpc__c2_s__client_metadata__unpack,
                           zpc__c2_s__client_metadata__free_unpacked>;

// Packs one aircraft, checks it survives the wire, and hands back the record
// the server would unpack.
payload_wire::ptr pack_aircraft(const zp_aircraft &a) {
    ZPC__C2SUploadPayload record = ZPC__C2_S__UPLOAD_PAYLOAD__INIT;
    EXPECT_TRUE(zp_pack_c2s_upload_payload(&record, &a, kUtc, kMono));
    auto unpacked = payload_wire::round_trip(&record);
    // The packed record's own allocations are freed here, so the returned copy must not depend on
    // them.
    zp_free_c2s_upload_payload(&record);
    EXPECT_NE(unpacked, nullptr);
    return unpacked;
}

zp_aircraft base_aircraft() {
    zp_aircraft a;
    a.decimal_adshex = 0x4840D6;
    a.last_seen_time = kMono - 2.7;
    // With has_server_metadata already true and its dirty bit clear, the metadata field stays out
    // of the record unless a test changes that.
    a.has_server_metadata = true;
    return a;
}

}  // namespace

TEST(StreamProto, SaturatingConversions) {
    const struct {
        double in;
        bool ok;
        int32_t truncated, rounded;
    } cases[] = {
        {2.5, true, 2, 3},
        {-2.5, true, -2, -3},
        {1e300, true, INT32_MAX, INT32_MAX},
        {-1e300, true, INT32_MIN, INT32_MIN},
        {kNaN, false, 0, 0},
        {INFINITY, true, INT32_MAX, INT32_MAX},
        {2147483647.9, true, INT32_MAX, INT32_MAX},
    };
    for (const auto &c : cases) {
        int32_t t = 0, r = 0;
        EXPECT_EQ(zp_stream_to_int32(c.in, &t), c.ok) << c.in;
        EXPECT_EQ(zp_stream_round_to_int32(c.in, &r), c.ok) << c.in;
        if (!c.ok) continue;
        EXPECT_EQ(t, c.truncated) << c.in;
        EXPECT_EQ(r, c.rounded) << c.in;
    }
    float f = 0;
    // Doubles beyond float range clamp to plus or minus FLT_MAX, and NaN is refused.
    EXPECT_TRUE(zp_stream_to_float(1e300, &f));
    EXPECT_EQ(f, FLT_MAX);
    EXPECT_TRUE(zp_stream_to_float(-1e300, &f));
    EXPECT_EQ(f, -FLT_MAX);
    EXPECT_FALSE(zp_stream_to_float(kNaN, &f));
}

TEST(StreamProto, FieldsNeedTheirDirtyBitAndValidityFlag) {
    const struct {
        const char *name;
        int flags;
        void (*mark)(zp_aircraft_dirty_flags &);
        bool altitude, callsign, squawk, category, position;
    } cases[] = {
        {"valid and dirty",
         ZP_MODES_FLAG_ALTITUDE_VALID | ZP_MODES_FLAG_CALLSIGN_VALID | ZP_MODES_FLAG_SQUAWK_VALID |
             ZP_MODES_FLAG_CATEGORY_VALID | ZP_MODES_FLAG_POSITION_VALID,
         [](zp_aircraft_dirty_flags &d) {
             d.altitude = d.callsign = d.squawk = d.category = d.position = 1;
         },
         true, true, true, true, true},
        {"valid, unchanged",
         ZP_MODES_FLAG_ALTITUDE_VALID | ZP_MODES_FLAG_CALLSIGN_VALID | ZP_MODES_FLAG_SQUAWK_VALID |
             ZP_MODES_FLAG_POSITION_VALID,
         [](zp_aircraft_dirty_flags &) {}, false, false, false, false, false},
        {"changed, not valid", 0,
         [](zp_aircraft_dirty_flags &d) {
             d.altitude = d.callsign = d.squawk = d.category = d.position = 1;
         },
         false, false, false, false, false},
        {"only altitude", ZP_MODES_FLAG_ALTITUDE_VALID | ZP_MODES_FLAG_CALLSIGN_VALID,
         [](zp_aircraft_dirty_flags &d) { d.altitude = 1; }, true, false, false, false, false},
    };
    for (const auto &c : cases) {
        zp_aircraft a = base_aircraft();
        a.bFlags = c.flags;
        c.mark(a.dirty_flags);
        a.altitude = -1200;
        std::strcpy(a.callsign, "BAW123");
        a.squawk = 0x7700;
        a.category = 0xA3;
        a.position = {51.5, -0.25, kMono - 1.6, 0, 0};
        const auto m = pack_aircraft(a);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->decimal_adshex, 0x4840D6u) << c.name;
        // The last-seen age of 2.7 s is truncated to 2, while the position age of 1.6 s below is
        // rounded to 2.
        EXPECT_EQ(m->last_seen_time, 2) << c.name << ": age rounded down";
        EXPECT_EQ(m->has_altitude != 0, c.altitude) << c.name;
        EXPECT_EQ(m->callsign != nullptr, c.callsign) << c.name;
        EXPECT_EQ(m->has_squawk != 0, c.squawk) << c.name;
        EXPECT_EQ(m->has_category != 0, c.category) << c.name;
        EXPECT_EQ(m->has_lat && m->has_lon && m->has_pos_update_time, c.position) << c.name;
        // vis_flag only appears for MLAT aircraft, which none of these cases are.
        EXPECT_FALSE(m->has_vis_flag) << c.name;
        if (c.altitude) {
            EXPECT_EQ(m->altitude, -1200) << c.name;
        }
        if (c.callsign) {
            EXPECT_STREQ(m->callsign, "BAW123") << c.name;
        }
        if (c.squawk) {
            EXPECT_EQ(m->squawk, 0x7700) << c.name;
        }
        if (c.category) {
            EXPECT_EQ(m->category, 0xA3) << c.name;
        }
        if (c.position) {
            EXPECT_EQ(m->lat, 51.5);
            EXPECT_EQ(m->lon, -0.25);
            EXPECT_EQ(m->pos_update_time, 2) << "1.6 s rounds to 2";
        }
    }
}

TEST(StreamProto, CallsignIsACopyThatOutlivesTheAircraft) {
    auto a = std::make_unique<zp_aircraft>(base_aircraft());
    a->bFlags = ZP_MODES_FLAG_CALLSIGN_VALID;
    a->dirty_flags.callsign = 1;
    // Fills all 16 bytes with no terminator, so the packer must copy exactly the field and add its
    // own NUL.
    std::memcpy(a->callsign, "ABCDEFGHIJKLMNOP", 16);  // no NUL in the field
    ZPC__C2SUploadPayload record = ZPC__C2_S__UPLOAD_PAYLOAD__INIT;
    ASSERT_TRUE(zp_pack_c2s_upload_payload(&record, a.get(), kUtc, kMono));
    // Destroying the aircraft before reading shows the record holds its own callsign copy. Freeing
    // it afterwards resets the pointer to null.
    a.reset();  // the table emptied under an NTP jump
    ASSERT_NE(record.callsign, nullptr);
    EXPECT_STREQ(record.callsign, "ABCDEFGHIJKLMNOP");
    zp_free_c2s_upload_payload(&record);
    EXPECT_EQ(record.callsign, nullptr);
}

TEST(StreamProto, CommBValuesTruncateSaturateAndSkipNaN) {
    zp_aircraft a = base_aircraft();
    a.dirty_flags.bds40_selected_altitude = 1;
    a.dirty_flags.bds50_track_angle = 1;
    a.dirty_flags.wind_speed = 1;
    a.dirty_flags.bds60_mach = 1;
    a.dirty_flags.oat = 1;
    a.dirty_flags.bds40_barometer = 1;
    a.dirty_flags.bds50_seen_time = 1;
    a.bds40_selected_altitude = 35999.9;
    a.bds50_track_angle = -12.7;
    a.wind_speed = 1e300;
    a.bds60_mach = 0.78;
    a.oat = kNaN;
    a.bds40_barometer = 1e300;
    a.bds50_seen_time = kMono - 3.5;
    a.bds62_target_heading = 99;  // not dirty
    const auto m = pack_aircraft(a);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->has_bds40_selected_altitude);
    // 35999.9 truncates to 35999 and -12.7 to -12 (toward zero), while 1e300 saturates to
    // INT32_MAX.
    EXPECT_EQ(m->bds40_selected_altitude, 35999);
    EXPECT_EQ(m->bds50_track_angle, -12);
    EXPECT_EQ(m->wind_speed, INT32_MAX);
    EXPECT_FLOAT_EQ(m->bds60_mach, 0.78f);
    EXPECT_FALSE(m->has_oat) << "NaN leaves the field out";
    // The float field saturates at FLT_MAX, and a seen time of 3.5 s rounds to 4.
    EXPECT_EQ(m->bds40_barometer, FLT_MAX);
    EXPECT_EQ(m->bds50_seen_time, 4) << "3.5 s rounds away from zero";
    // A field is left out when its dirty bit is clear, whatever its value, as with the heading of
    // 99.
    EXPECT_FALSE(m->has_bds62_target_heading);
    EXPECT_FALSE(m->has_bds60_seen_time);
}

TEST(StreamProto, ServerMetadataFlagRepeatsUntilMetadataArrives) {
    const struct {
        bool has_metadata, dirty, present;
    } cases[] = {
        {false, false, true}, {false, true, true}, {true, false, false}, {true, true, true}};
    for (const auto &c : cases) {
        zp_aircraft a = base_aircraft();
        a.has_server_metadata = c.has_metadata;
        a.dirty_flags.has_server_metadata = c.dirty;
        const auto m = pack_aircraft(a);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->has_has_server_metadata != 0, c.present) << c.has_metadata << c.dirty;
        if (c.present) {
            EXPECT_EQ(m->has_server_metadata != 0, c.has_metadata);
        }
    }
}

TEST(StreamProto, MlatPositionOverridesWhateverIsDirty) {
    zp_aircraft a = base_aircraft();
    a.bFlags = ZP_MODES_FLAG_MLAT | ZP_MODES_FLAG_ALTITUDE_VALID;
    a.dirty_flags.altitude = 1;
    a.altitude = 1000;  // the ADS-B value loses to the MLAT result
    a.position = {48.1, 11.6, kMono - 100, 0, 0};
    a.mlat_seen_time = kMono - 0.4;
    a.mlat_altitude = 12000;
    a.mlat_heading = 270;
    a.mlat_vert_rate = -640;
    a.mlat_speed = 420;
    a.upload_rate = 30;
    const auto m = pack_aircraft(a);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->has_vis_flag);
    // The expected vis_flag for an MLAT aircraft is 13. The sent lat and lon come from position,
    // while altitude, heading, vertical rate and speed come from the mlat_* fields, even though an
    // ADS-B altitude is valid and dirty.
    EXPECT_EQ(m->vis_flag, 13);
    EXPECT_EQ(m->lat, 48.1);
    EXPECT_EQ(m->lon, 11.6);
    // 0, matching the 0.4 s MLAT age rounded, not the 100 s age of the position's own time.
    EXPECT_EQ(m->pos_update_time, 0);
    EXPECT_EQ(m->altitude, 12000);
    EXPECT_EQ(m->heading, 270);
    EXPECT_EQ(m->vert_rate, -640);
    EXPECT_EQ(m->speed, 420);
    EXPECT_TRUE(m->has_upload_rate);
    EXPECT_EQ(m->upload_rate, 30);
}

class StreamProtoSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        zp_settings_set_defaults();
        zp_stats_reset_counters();
    }
    void TearDown() override {
        zp_settings_set_defaults();
        zp_stats_reset_counters();
    }
};

TEST_F(StreamProtoSettings, MetadataSendsTheRateOnlyWhenNotTheDefault) {
    for (const int rate : {10, 30}) {
        // 10 is treated as the default rate and is left out, while 30 is sent.
        zp_settings_set_aircraft_upload_rate(rate);
        zp_settings_set_user_latitude(51.47);
        zp_settings_set_is_gps_valid(true);
        zp_settings_set_data_format(ZP_RECEIVER_FORMAT_AVRTCP);
        ZPC__C2SClientMetadata record = ZPC__C2_S__CLIENT_METADATA__INIT;
        ASSERT_TRUE(zp_pack_c2s_client_metadata(&record, false));
        const auto m = metadata_wire::round_trip(&record);
        zp_free_c2s_client_metadata(&record);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->has_upload_rate != 0, rate != 10) << rate;
        if (rate != 10) {
            EXPECT_EQ(m->upload_rate, rate);
        }
        EXPECT_STREQ(m->client_architecture, "linux");
        EXPECT_STREQ(m->client_version, zp_get_client_version_copy().c_str());
        EXPECT_EQ(m->client_lat, 51.47);
        EXPECT_EQ(m->client_data_format,
                  ZPC__C2_S__CLIENT_METADATA__DATA_FORMAT__ZP_RECEIVER_FORMAT_AVRTCP);
        EXPECT_TRUE(m->has_client_gps_valid && m->client_gps_valid);
        EXPECT_TRUE(m->has_client_is_zpradar && !m->client_is_zpradar);
        ASSERT_NE(m->client_time, nullptr);
        // Polar data is only attached when zp_pack_c2s_client_metadata is called with true.
        EXPECT_EQ(m->client_polar_data, nullptr);
    }
}

TEST_F(StreamProtoSettings, PolarDataHoldsEveryCellBandMajor) {
    // Cells are addressed as (angle, band). Distances are truncated to whole units on packing
    // (12.9 to 12, 250.99 to 250, 499.5 to 499).
    zp_stats_set_polar_distance(0, 0, 12.9);
    zp_stats_set_polar_distance(359, 0, 3.2);
    zp_stats_set_polar_distance(5, 1, 250.99);
    zp_stats_set_polar_distance(359, 63, 499.5);
    ZPC__C2SClientMetadata record = ZPC__C2_S__CLIENT_METADATA__INIT;
    ASSERT_TRUE(zp_pack_c2s_client_metadata(&record, true));
    const auto m = metadata_wire::round_trip(&record);
    zp_free_c2s_client_metadata(&record);
    EXPECT_EQ(record.client_polar_data, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->client_polar_data, nullptr);
    const auto *p = m->client_polar_data;
    EXPECT_EQ(p->bands, 64u);
    EXPECT_EQ(p->angles, 360u);
    // 64 bands by 360 angles is 23040 cells, stored band after band, so cell (5, 1) sits at 360 +
    // 5 and (359, 63) at 63 * 360 + 359 = 23039.
    ASSERT_EQ(p->n_distance, 23040u);
    EXPECT_EQ(p->distance[0], 12u);
    EXPECT_EQ(p->distance[359], 3u);
    EXPECT_EQ(p->distance[360 + 5], 250u);
    EXPECT_EQ(p->distance[23039], 499u);
    size_t non_zero = 0;
    for (size_t i = 0; i < p->n_distance; ++i) non_zero += p->distance[i] != 0;
    EXPECT_EQ(non_zero, 4u);
}

TEST_F(StreamProtoSettings, TickTakesTheCountersAndGivesThemBackOnFailure) {
    // Packing a tick moves the counters into the message and zeroes them, so packets arriving
    // meanwhile start a new count.
    zp_data_stats.total_position_packets_since_last_tick = 7;
    zp_data_stats.total_positionless_packets_since_last_tick = 11;
    ZPC__C2SClientTick tick = ZPC__C2_S__CLIENT_TICK__INIT;
    ASSERT_TRUE(zp_pack_c2s_client_tick(&tick));
    ASSERT_NE(tick.client_time, nullptr);
    EXPECT_EQ(tick.total_position_packets_since_last_tick, 7);
    EXPECT_EQ(tick.total_positionless_packets_since_last_tick, 11);
    EXPECT_EQ(zp_data_stats.total_position_packets_since_last_tick.load(), 0);
    zp_stats_inc_modes_packets(17);  // counted between the tick and its failed write
    // Restoring adds the tick's counts back to what accumulated since: the packet counted in
    // between plus the 7 taken gives 8, while the positionless count returns to 11.
    zp_restore_c2s_client_tick_counts(&tick);
    EXPECT_EQ(zp_data_stats.total_position_packets_since_last_tick.load(), 8);
    EXPECT_EQ(zp_data_stats.total_positionless_packets_since_last_tick.load(), 11);
    zp_free_c2s_client_tick(&tick);
    EXPECT_EQ(tick.client_time, nullptr);
}

TEST_F(StreamProtoSettings, AuthRequestCarriesTheShareCode) {
    zp_settings_set_user_sharecode("k3y-share");
    ZPC__C2SAuthRequest record = ZPC__C2_S__AUTH_REQUEST__INIT;
    // The share code is copied from the settings into the record, and freeing resets the pointer
    // to null.
    ASSERT_TRUE(zp_pack_c2s_auth_request(&record));
    EXPECT_STREQ(record.sharecode, "k3y-share");
    zp_free_c2s_auth_request(&record);
    EXPECT_EQ(record.sharecode, nullptr);
}
