// Processor numbers of the instrument: the `dst` of a bus message header.
#pragma once

enum Cpu_ids {
    CPU_INVALID = 0,
    HOST = 1,
    PROTOCOL_L2_3 = 2,
    PROTOCOL_L1RX = 3,
    PROTOCOL_L1TX = 4,
    PARAM_DSP = 5,
    FPGA_BUS = 6,
    FPGA_ZUV = 7,
    NUM_CPU_IDS = 8 // a count, not a processor
};
