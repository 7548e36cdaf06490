// System numbers (the `sys` byte of a command word) and the parts of a registration mask.
#pragma once

#include <cstdint>

enum System_codes {
    DSPSIM_SYSTEM = 0,
    SCOPE_SYSTEM = 1,
    TETRA_SYSTEM = 2,
    ERROR_SYSTEM = 3,
    RF_CONTROL_SYSTEM = 4,
    DEBUG_LOGGING_SYSTEM = 5,
    ANALYZ_SYSTEM = 6,
    FUNC_GEN_SYSTEM = 7,
    AMFMPM_SYSTEM = 8,
    P25_SYSTEM = 9,
    AUDIO_SYSTEM = 10,
    BOOT_SYSTEM = 11,
    HPD_SYSTEM = 12,
    DMR_SYSTEM = 13,
    FDMA_C4FSK_SYSTEM = 14,
    TEDS_SYSTEM = 15,
    IQ_GEN_SYSTEM = 16,
    POCSAG_SYSTEM = 17,
    DSP_COMM_SYSTEM = 18,
    MSGBUS_SYSTEM = 240,
    MSGBUS_LUN1_SYSTEM = 241,
    MSGBUS_LUN2_SYSTEM = 242,
    MSGBUS_LUN3_SYSTEM = 243,
    MSGBUS_LUN4_SYSTEM = 244,
    MSGBUS_LUN5_SYSTEM = 245,
    MSGBUS_LUN6_SYSTEM = 246,
    MSGBUS_LUN7_SYSTEM = 247,
    MSGBUS_LUN8_SYSTEM = 248,
    MSGBUS_LUN9_SYSTEM = 249,
    MSGBUS_LUN10_SYSTEM = 250,
    MSGBUS_LUN11_SYSTEM = 251,
    MSGBUS_LUN12_SYSTEM = 252,
    MSGBUS_LUN13_SYSTEM = 253,
    MSGBUS_LUN14_SYSTEM = 254,
    MSGBUS_LUN15_SYSTEM = 255,
    NUM_SYSTEMS = 256 // a count, not a value of `sys`
};

// Registration masks are DispatcherCmd words: these are their `sys` and `cmd` parts.
constexpr uint32_t SYSTEM_EXACT_MATCH = 0xFF;
constexpr uint32_t EXACT_MATCH_ON_CMD = 0xFFFFFF;
constexpr uint32_t ALL_POSSIBLE_CMDS = 0;
