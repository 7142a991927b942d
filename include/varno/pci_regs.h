// PCI configuration registers: the standard header of the three header
// types, the capability list, and the PCI Express, PCI-X, AGP, Subsystem
// ID and ARI capabilities the core reads while scanning. The offsets and
// bits are the hardware's own; other capabilities' registers live with
// the code that owns them.
#pragma once

#include <varno/types.h>

// Header registers common to every header type.
inline constexpr int PCI_VENDOR_ID = 0x00;
inline constexpr int PCI_DEVICE_ID = 0x02;
inline constexpr int PCI_COMMAND = 0x04;
inline constexpr u16 PCI_COMMAND_IO = 0x1;
inline constexpr u16 PCI_COMMAND_MEMORY = 0x2;
inline constexpr u16 PCI_COMMAND_MASTER = 0x4;
inline constexpr u16 PCI_COMMAND_SPECIAL = 0x8;
inline constexpr u16 PCI_COMMAND_INVALIDATE = 0x10;
inline constexpr u16 PCI_COMMAND_VGA_PALETTE = 0x20;
inline constexpr u16 PCI_COMMAND_PARITY = 0x40;
inline constexpr u16 PCI_COMMAND_WAIT = 0x80;
inline constexpr u16 PCI_COMMAND_SERR = 0x100;
inline constexpr u16 PCI_COMMAND_FAST_BACK = 0x200;
inline constexpr u16 PCI_COMMAND_INTX_DISABLE = 0x400;
inline constexpr int PCI_STATUS = 0x06;
inline constexpr u16 PCI_STATUS_INTERRUPT = 0x08;
inline constexpr u16 PCI_STATUS_CAP_LIST = 0x10;
inline constexpr u16 PCI_STATUS_66MHZ = 0x20;
inline constexpr u16 PCI_STATUS_UDF = 0x40;
inline constexpr u16 PCI_STATUS_FAST_BACK = 0x80;
inline constexpr u16 PCI_STATUS_PARITY = 0x100;
inline constexpr u16 PCI_STATUS_DEVSEL_MASK = 0x600;
inline constexpr u16 PCI_STATUS_SIG_TARGET_ABORT = 0x800;
inline constexpr u16 PCI_STATUS_REC_TARGET_ABORT = 0x1000;
inline constexpr u16 PCI_STATUS_REC_MASTER_ABORT = 0x2000;
inline constexpr u16 PCI_STATUS_SIG_SYSTEM_ERROR = 0x4000;
inline constexpr u16 PCI_STATUS_DETECTED_PARITY = 0x8000;
inline constexpr int PCI_CLASS_REVISION = 0x08;
inline constexpr int PCI_REVISION_ID = 0x08;
inline constexpr int PCI_CLASS_PROG = 0x09;
inline constexpr int PCI_CLASS_DEVICE = 0x0a;
inline constexpr int PCI_CACHE_LINE_SIZE = 0x0c;
inline constexpr int PCI_LATENCY_TIMER = 0x0d;
inline constexpr int PCI_HEADER_TYPE = 0x0e;
inline constexpr u8 PCI_HEADER_TYPE_NORMAL = 0;
inline constexpr u8 PCI_HEADER_TYPE_BRIDGE = 1;
inline constexpr u8 PCI_HEADER_TYPE_CARDBUS = 2;
inline constexpr u8 PCI_HEADER_TYPE_MULTIFUNCTION = 0x80;
inline constexpr int PCI_BIST = 0x0f;

// Base Address Registers.
inline constexpr int PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr int PCI_BASE_ADDRESS_1 = 0x14;
inline constexpr int PCI_BASE_ADDRESS_2 = 0x18;
inline constexpr int PCI_BASE_ADDRESS_3 = 0x1c;
inline constexpr int PCI_BASE_ADDRESS_4 = 0x20;
inline constexpr int PCI_BASE_ADDRESS_5 = 0x24;
inline constexpr u32 PCI_BASE_ADDRESS_SPACE = 0x1;
inline constexpr u32 PCI_BASE_ADDRESS_SPACE_IO = 0x1;
inline constexpr u32 PCI_BASE_ADDRESS_SPACE_MEMORY = 0x0;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_MASK = 0x6;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_32 = 0x0;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_1M = 0x2;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x4;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_PREFETCH = 0x8;
inline constexpr u32 PCI_BASE_ADDRESS_MEM_MASK = ~0xfu;
inline constexpr u32 PCI_BASE_ADDRESS_IO_MASK = ~0x3u;

// Header type 0 (normal functions).
inline constexpr int PCI_CARDBUS_CIS = 0x28;
inline constexpr int PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
inline constexpr int PCI_SUBSYSTEM_ID = 0x2e;
inline constexpr int PCI_ROM_ADDRESS = 0x30;
inline constexpr u32 PCI_ROM_ADDRESS_ENABLE = 0x1;
inline constexpr u32 PCI_ROM_ADDRESS_MASK = ~0x7ffu;
inline constexpr int PCI_CAPABILITY_LIST = 0x34;
inline constexpr int PCI_INTERRUPT_LINE = 0x3c;
inline constexpr int PCI_INTERRUPT_PIN = 0x3d;
inline constexpr int PCI_MIN_GNT = 0x3e;
inline constexpr int PCI_MAX_LAT = 0x3f;

// Header type 1 (PCI-to-PCI bridges).
inline constexpr int PCI_PRIMARY_BUS = 0x18;
inline constexpr int PCI_SECONDARY_BUS = 0x19;
inline constexpr int PCI_SUBORDINATE_BUS = 0x1a;
inline constexpr int PCI_SEC_LATENCY_TIMER = 0x1b;
inline constexpr int PCI_IO_BASE = 0x1c;
inline constexpr int PCI_IO_LIMIT = 0x1d;
inline constexpr u8 PCI_IO_RANGE_TYPE_MASK = 0x0f;
inline constexpr u8 PCI_IO_RANGE_TYPE_16 = 0x00;
inline constexpr u8 PCI_IO_RANGE_TYPE_32 = 0x01;
inline constexpr u8 PCI_IO_RANGE_MASK = 0xf0;
inline constexpr u8 PCI_IO_1K_RANGE_MASK = 0xfc;
inline constexpr int PCI_SEC_STATUS = 0x1e;
inline constexpr int PCI_MEMORY_BASE = 0x20;
inline constexpr int PCI_MEMORY_LIMIT = 0x22;
inline constexpr u16 PCI_MEMORY_RANGE_TYPE_MASK = 0x0f;
inline constexpr u16 PCI_MEMORY_RANGE_MASK = 0xfff0;
inline constexpr int PCI_PREF_MEMORY_BASE = 0x24;
inline constexpr int PCI_PREF_MEMORY_LIMIT = 0x26;
inline constexpr u16 PCI_PREF_RANGE_TYPE_MASK = 0x0f;
inline constexpr u16 PCI_PREF_RANGE_TYPE_32 = 0x00;
inline constexpr u16 PCI_PREF_RANGE_TYPE_64 = 0x01;
inline constexpr u16 PCI_PREF_RANGE_MASK = 0xfff0;
inline constexpr int PCI_PREF_BASE_UPPER32 = 0x28;
inline constexpr int PCI_PREF_LIMIT_UPPER32 = 0x2c;
inline constexpr int PCI_IO_BASE_UPPER16 = 0x30;
inline constexpr int PCI_IO_LIMIT_UPPER16 = 0x32;
inline constexpr int PCI_ROM_ADDRESS1 = 0x38;
inline constexpr int PCI_BRIDGE_CONTROL = 0x3e;
inline constexpr u16 PCI_BRIDGE_CTL_PARITY = 0x01;
inline constexpr u16 PCI_BRIDGE_CTL_SERR = 0x02;
inline constexpr u16 PCI_BRIDGE_CTL_ISA = 0x04;
inline constexpr u16 PCI_BRIDGE_CTL_VGA = 0x08;
inline constexpr u16 PCI_BRIDGE_CTL_MASTER_ABORT = 0x20;
inline constexpr u16 PCI_BRIDGE_CTL_BUS_RESET = 0x40;
inline constexpr u16 PCI_BRIDGE_CTL_FAST_BACK = 0x80;

// Header type 2 (CardBus bridges).
inline constexpr int PCI_CB_CAPABILITY_LIST = 0x14;
inline constexpr int PCI_CB_SEC_STATUS = 0x16;
inline constexpr int PCI_CB_PRIMARY_BUS = 0x18;
inline constexpr int PCI_CB_CARD_BUS = 0x19;
inline constexpr int PCI_CB_SUBORDINATE_BUS = 0x1a;
inline constexpr int PCI_CB_LATENCY_TIMER = 0x1b;
inline constexpr int PCI_CB_MEMORY_BASE_0 = 0x1c;
inline constexpr int PCI_CB_MEMORY_LIMIT_0 = 0x20;
inline constexpr int PCI_CB_MEMORY_BASE_1 = 0x24;
inline constexpr int PCI_CB_MEMORY_LIMIT_1 = 0x28;
inline constexpr int PCI_CB_IO_BASE_0 = 0x2c;
inline constexpr int PCI_CB_IO_LIMIT_0 = 0x30;
inline constexpr int PCI_CB_IO_BASE_1 = 0x34;
inline constexpr int PCI_CB_IO_LIMIT_1 = 0x38;
inline constexpr int PCI_CB_BRIDGE_CONTROL = 0x3e;
inline constexpr int PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
inline constexpr int PCI_CB_SUBSYSTEM_ID = 0x42;
inline constexpr int PCI_CB_LEGACY_MODE_BASE = 0x44;
// The secondary latency timer a CardBus bridge is numbered with.
inline constexpr u8 PCI_CB_LATENCY_TIMER_DEFAULT = 176;

// Capability list entries.
inline constexpr int PCI_CAP_LIST_ID = 0;
inline constexpr int PCI_CAP_LIST_NEXT = 1;
inline constexpr int PCI_CAP_FLAGS = 2;
inline constexpr int PCI_CAP_SIZEOF = 4;
inline constexpr u8 PCI_CAP_ID_AGP = 0x02;
inline constexpr u8 PCI_CAP_ID_VPD = 0x03;
inline constexpr u8 PCI_CAP_ID_SLOTID = 0x04;
inline constexpr u8 PCI_CAP_ID_CHSWP = 0x06;
inline constexpr u8 PCI_CAP_ID_PCIX = 0x07;
inline constexpr u8 PCI_CAP_ID_HT = 0x08;
inline constexpr u8 PCI_CAP_ID_VNDR = 0x09;
inline constexpr u8 PCI_CAP_ID_SHPC = 0x0c;
inline constexpr u8 PCI_CAP_ID_SSVID = 0x0d;
inline constexpr u8 PCI_CAP_ID_AGP3 = 0x0e;
inline constexpr u8 PCI_CAP_ID_EXP = 0x10;
inline constexpr u8 PCI_CAP_ID_AF = 0x13;
// Extended capabilities start here and are walked through headers whose
// next pointer is bits 31:20 and id bits 15:0.
inline constexpr int PCI_CFG_SPACE_SIZE = 256;
inline constexpr int PCI_CFG_SPACE_EXP_SIZE = 4096;
constexpr u16 PCI_EXT_CAP_ID(u32 header) { return static_cast<u16>(header & 0xffff); }
constexpr u8 PCI_EXT_CAP_VER(u32 header) { return static_cast<u8>((header >> 16) & 0xf); }
constexpr int PCI_EXT_CAP_NEXT(u32 header) { return static_cast<int>((header >> 20) & 0xffc); }

// Subsystem ID capability of bridges.
inline constexpr int PCI_SSVID_VENDOR_ID = 4;
inline constexpr int PCI_SSVID_DEVICE_ID = 6;

// AGP capability.
inline constexpr int PCI_AGP_STATUS = 4;
inline constexpr int PCI_AGP_COMMAND = 8;
inline constexpr u32 PCI_AGP_RATE1 = 0x1;
inline constexpr u32 PCI_AGP_RATE2 = 0x2;
inline constexpr u32 PCI_AGP_RATE4 = 0x4;
inline constexpr u32 PCI_AGP_STATUS_AGP3 = 0x8;

// PCI-X capability: a function's command and status, a bridge's
// secondary status.
inline constexpr int PCI_X_CMD = 2;
inline constexpr int PCI_X_STATUS = 4;
inline constexpr u32 PCI_X_STATUS_266MHZ = 0x40000000;
inline constexpr u32 PCI_X_STATUS_533MHZ = 0x80000000;
inline constexpr int PCI_X_SSTATUS = 2;
inline constexpr u16 PCI_X_SSTATUS_64BIT = 0x0001;
inline constexpr u16 PCI_X_SSTATUS_133MHZ = 0x0002;
inline constexpr u16 PCI_X_SSTATUS_FREQ = 0x03c0;
inline constexpr u16 PCI_X_SSTATUS_VERS = 0x3000;
inline constexpr u16 PCI_X_SSTATUS_V1 = 0x1000;
inline constexpr u16 PCI_X_SSTATUS_V2 = 0x2000;
inline constexpr u16 PCI_X_SSTATUS_266MHZ = 0x4000;
inline constexpr u16 PCI_X_SSTATUS_533MHZ = 0x8000;

// PCI Express capability (offsets inside the capability).
inline constexpr int PCI_EXP_FLAGS = 2;
inline constexpr u16 PCI_EXP_FLAGS_VERS = 0x000f;
inline constexpr u16 PCI_EXP_FLAGS_TYPE = 0x00f0;
inline constexpr u16 PCI_EXP_FLAGS_SLOT = 0x0100;
inline constexpr u16 PCI_EXP_FLAGS_IRQ = 0x3e00;
// Device/port types (PCI_EXP_FLAGS_TYPE >> 4).
inline constexpr int PCI_EXP_TYPE_ENDPOINT = 0x0;
inline constexpr int PCI_EXP_TYPE_LEG_END = 0x1;
inline constexpr int PCI_EXP_TYPE_ROOT_PORT = 0x4;
inline constexpr int PCI_EXP_TYPE_UPSTREAM = 0x5;
inline constexpr int PCI_EXP_TYPE_DOWNSTREAM = 0x6;
inline constexpr int PCI_EXP_TYPE_PCI_BRIDGE = 0x7;
inline constexpr int PCI_EXP_TYPE_PCIE_BRIDGE = 0x8;
inline constexpr int PCI_EXP_TYPE_RC_END = 0x9;
inline constexpr int PCI_EXP_TYPE_RC_EC = 0xa;
inline constexpr int PCI_EXP_DEVCAP = 4;
inline constexpr u32 PCI_EXP_DEVCAP_PAYLOAD = 0x00000007;
inline constexpr u32 PCI_EXP_DEVCAP_PHANTOM = 0x00000018;
inline constexpr u32 PCI_EXP_DEVCAP_EXT_TAG = 0x00000020;
inline constexpr u32 PCI_EXP_DEVCAP_L0S = 0x000001c0;
inline constexpr u32 PCI_EXP_DEVCAP_L1 = 0x00000e00;
inline constexpr u32 PCI_EXP_DEVCAP_RBER = 0x00008000;
inline constexpr u32 PCI_EXP_DEVCAP_PWR_VAL = 0x03fc0000;
inline constexpr u32 PCI_EXP_DEVCAP_PWR_SCL = 0x0c000000;
inline constexpr u32 PCI_EXP_DEVCAP_FLR = 0x10000000;
inline constexpr int PCI_EXP_DEVCTL = 8;
inline constexpr u16 PCI_EXP_DEVCTL_CERE = 0x0001;
inline constexpr u16 PCI_EXP_DEVCTL_NFERE = 0x0002;
inline constexpr u16 PCI_EXP_DEVCTL_FERE = 0x0004;
inline constexpr u16 PCI_EXP_DEVCTL_URRE = 0x0008;
inline constexpr u16 PCI_EXP_DEVCTL_RELAX_EN = 0x0010;
inline constexpr u16 PCI_EXP_DEVCTL_PAYLOAD = 0x00e0;
inline constexpr u16 PCI_EXP_DEVCTL_EXT_TAG = 0x0100;
inline constexpr u16 PCI_EXP_DEVCTL_PHANTOM = 0x0200;
inline constexpr u16 PCI_EXP_DEVCTL_AUX_PME = 0x0400;
inline constexpr u16 PCI_EXP_DEVCTL_NOSNOOP_EN = 0x0800;
inline constexpr u16 PCI_EXP_DEVCTL_READRQ = 0x7000;
inline constexpr u16 PCI_EXP_DEVCTL_BCR_FLR = 0x8000;
inline constexpr int PCI_EXP_DEVSTA = 10;
inline constexpr u16 PCI_EXP_DEVSTA_CED = 0x0001;
inline constexpr u16 PCI_EXP_DEVSTA_NFED = 0x0002;
inline constexpr u16 PCI_EXP_DEVSTA_FED = 0x0004;
inline constexpr u16 PCI_EXP_DEVSTA_URD = 0x0008;
inline constexpr u16 PCI_EXP_DEVSTA_AUXPD = 0x0010;
inline constexpr u16 PCI_EXP_DEVSTA_TRPND = 0x0020;
inline constexpr int PCI_EXP_LNKCAP = 12;
inline constexpr u32 PCI_EXP_LNKCAP_SLS = 0x0000000f;
inline constexpr u32 PCI_EXP_LNKCAP_SLS_2_5GB = 0x00000001;
inline constexpr u32 PCI_EXP_LNKCAP_SLS_5_0GB = 0x00000002;
inline constexpr u32 PCI_EXP_LNKCAP_MLW = 0x000003f0;
inline constexpr u32 PCI_EXP_LNKCAP_ASPMS = 0x00000c00;
inline constexpr u32 PCI_EXP_LNKCAP_L0SEL = 0x00007000;
inline constexpr u32 PCI_EXP_LNKCAP_L1EL = 0x00038000;
inline constexpr u32 PCI_EXP_LNKCAP_CLKPM = 0x00040000;
inline constexpr u32 PCI_EXP_LNKCAP_SDERC = 0x00080000;
inline constexpr u32 PCI_EXP_LNKCAP_DLLLARC = 0x00100000;
inline constexpr u32 PCI_EXP_LNKCAP_LBNC = 0x00200000;
inline constexpr u32 PCI_EXP_LNKCAP_PN = 0xff000000;
inline constexpr int PCI_EXP_LNKCTL = 16;
inline constexpr u16 PCI_EXP_LNKCTL_ASPMC = 0x0003;
inline constexpr u16 PCI_EXP_LNKCTL_ASPM_L0S = 0x0001;
inline constexpr u16 PCI_EXP_LNKCTL_ASPM_L1 = 0x0002;
inline constexpr u16 PCI_EXP_LNKCTL_RCB = 0x0008;
inline constexpr u16 PCI_EXP_LNKCTL_LD = 0x0010;
inline constexpr u16 PCI_EXP_LNKCTL_RL = 0x0020;
inline constexpr u16 PCI_EXP_LNKCTL_CCC = 0x0040;
inline constexpr u16 PCI_EXP_LNKCTL_ES = 0x0080;
inline constexpr u16 PCI_EXP_LNKCTL_CLKREQ_EN = 0x0100;
inline constexpr u16 PCI_EXP_LNKCTL_HAWD = 0x0200;
inline constexpr u16 PCI_EXP_LNKCTL_LBMIE = 0x0400;
inline constexpr u16 PCI_EXP_LNKCTL_LABIE = 0x0800;
inline constexpr int PCI_EXP_LNKSTA = 18;
inline constexpr u16 PCI_EXP_LNKSTA_CLS = 0x000f;
inline constexpr u16 PCI_EXP_LNKSTA_CLS_2_5GB = 0x0001;
inline constexpr u16 PCI_EXP_LNKSTA_CLS_5_0GB = 0x0002;
inline constexpr u16 PCI_EXP_LNKSTA_CLS_8_0GB = 0x0003;
inline constexpr u16 PCI_EXP_LNKSTA_NLW = 0x03f0;
inline constexpr u16 PCI_EXP_LNKSTA_NLW_SHIFT = 4;
inline constexpr u16 PCI_EXP_LNKSTA_LT = 0x0800;
inline constexpr u16 PCI_EXP_LNKSTA_SLC = 0x1000;
inline constexpr u16 PCI_EXP_LNKSTA_DLLLA = 0x2000;
inline constexpr u16 PCI_EXP_LNKSTA_LBMS = 0x4000;
inline constexpr u16 PCI_EXP_LNKSTA_LABS = 0x8000;
inline constexpr int PCI_EXP_SLTCAP = 20;
inline constexpr u32 PCI_EXP_SLTCAP_ABP = 0x00000001;
inline constexpr u32 PCI_EXP_SLTCAP_PCP = 0x00000002;
inline constexpr u32 PCI_EXP_SLTCAP_MRLSP = 0x00000004;
inline constexpr u32 PCI_EXP_SLTCAP_AIP = 0x00000008;
inline constexpr u32 PCI_EXP_SLTCAP_PIP = 0x00000010;
inline constexpr u32 PCI_EXP_SLTCAP_HPS = 0x00000020;
inline constexpr u32 PCI_EXP_SLTCAP_HPC = 0x00000040;
inline constexpr u32 PCI_EXP_SLTCAP_SPLV = 0x00007f80;
inline constexpr u32 PCI_EXP_SLTCAP_SPLS = 0x00018000;
inline constexpr u32 PCI_EXP_SLTCAP_EIP = 0x00020000;
inline constexpr u32 PCI_EXP_SLTCAP_NCCS = 0x00040000;
inline constexpr u32 PCI_EXP_SLTCAP_PSN = 0xfff80000;
inline constexpr int PCI_EXP_SLTCTL = 24;
inline constexpr u16 PCI_EXP_SLTCTL_ABPE = 0x0001;
inline constexpr u16 PCI_EXP_SLTCTL_PFDE = 0x0002;
inline constexpr u16 PCI_EXP_SLTCTL_MRLSCE = 0x0004;
inline constexpr u16 PCI_EXP_SLTCTL_PDCE = 0x0008;
inline constexpr u16 PCI_EXP_SLTCTL_CCIE = 0x0010;
inline constexpr u16 PCI_EXP_SLTCTL_HPIE = 0x0020;
inline constexpr u16 PCI_EXP_SLTCTL_AIC = 0x00c0;
inline constexpr u16 PCI_EXP_SLTCTL_PIC = 0x0300;
inline constexpr u16 PCI_EXP_SLTCTL_PCC = 0x0400;
inline constexpr u16 PCI_EXP_SLTCTL_EIC = 0x0800;
inline constexpr u16 PCI_EXP_SLTCTL_DLLSCE = 0x1000;
inline constexpr int PCI_EXP_SLTSTA = 26;
inline constexpr u16 PCI_EXP_SLTSTA_ABP = 0x0001;
inline constexpr u16 PCI_EXP_SLTSTA_PFD = 0x0002;
inline constexpr u16 PCI_EXP_SLTSTA_MRLSC = 0x0004;
inline constexpr u16 PCI_EXP_SLTSTA_PDC = 0x0008;
inline constexpr u16 PCI_EXP_SLTSTA_CC = 0x0010;
inline constexpr u16 PCI_EXP_SLTSTA_MRLSS = 0x0020;
inline constexpr u16 PCI_EXP_SLTSTA_PDS = 0x0040;
inline constexpr u16 PCI_EXP_SLTSTA_EIS = 0x0080;
inline constexpr u16 PCI_EXP_SLTSTA_DLLSC = 0x0100;
inline constexpr int PCI_EXP_RTCTL = 28;
inline constexpr u16 PCI_EXP_RTCTL_SECEE = 0x0001;
inline constexpr u16 PCI_EXP_RTCTL_SENFEE = 0x0002;
inline constexpr u16 PCI_EXP_RTCTL_SEFEE = 0x0004;
inline constexpr u16 PCI_EXP_RTCTL_PMEIE = 0x0008;
inline constexpr u16 PCI_EXP_RTCTL_CRSSVE = 0x0010;
inline constexpr int PCI_EXP_RTCAP = 30;
inline constexpr u16 PCI_EXP_RTCAP_CRSVIS = 0x0001;
inline constexpr int PCI_EXP_RTSTA = 32;
inline constexpr u32 PCI_EXP_RTSTA_PME_RID = 0x0000ffff;
inline constexpr u32 PCI_EXP_RTSTA_PME = 0x00010000;
inline constexpr u32 PCI_EXP_RTSTA_PENDING = 0x00020000;
// The registers below exist only in capability version 2 and later.
inline constexpr int PCI_EXP_DEVCAP2 = 36;
inline constexpr u32 PCI_EXP_DEVCAP2_ARI = 0x00000020;
inline constexpr u32 PCI_EXP_DEVCAP2_LTR = 0x00000800;
inline constexpr u32 PCI_EXP_DEVCAP2_OBFF_MASK = 0x000c0000;
inline constexpr u32 PCI_EXP_DEVCAP2_OBFF_MSG = 0x00040000;
inline constexpr u32 PCI_EXP_DEVCAP2_OBFF_WAKE = 0x00080000;
inline constexpr int PCI_EXP_DEVCTL2 = 40;
inline constexpr u16 PCI_EXP_DEVCTL2_COMP_TIMEOUT = 0x000f;
inline constexpr u16 PCI_EXP_DEVCTL2_ARI = 0x0020;
inline constexpr u16 PCI_EXP_DEVCTL2_IDO_REQ_EN = 0x0100;
inline constexpr u16 PCI_EXP_DEVCTL2_IDO_CMP_EN = 0x0200;
inline constexpr u16 PCI_EXP_DEVCTL2_LTR_EN = 0x0400;
inline constexpr u16 PCI_EXP_DEVCTL2_OBFF_MSGA_EN = 0x2000;
inline constexpr u16 PCI_EXP_DEVCTL2_OBFF_MSGB_EN = 0x4000;
inline constexpr u16 PCI_EXP_DEVCTL2_OBFF_WAKE_EN = 0x6000;
inline constexpr int PCI_EXP_DEVSTA2 = 42;
inline constexpr int PCI_EXP_LNKCAP2 = 44;
inline constexpr u32 PCI_EXP_LNKCAP2_SLS_2_5GB = 0x00000002;
inline constexpr u32 PCI_EXP_LNKCAP2_SLS_5_0GB = 0x00000004;
inline constexpr u32 PCI_EXP_LNKCAP2_SLS_8_0GB = 0x00000008;
inline constexpr u32 PCI_EXP_LNKCAP2_CROSSLINK = 0x00000100;
inline constexpr int PCI_EXP_LNKCTL2 = 48;
inline constexpr int PCI_EXP_LNKSTA2 = 50;
inline constexpr int PCI_EXP_SLTCAP2 = 52;
inline constexpr int PCI_EXP_SLTCTL2 = 56;
inline constexpr int PCI_EXP_SLTSTA2 = 58;
// Size of a version-1 capability as saved and restored, and of a
// version-2 one.
inline constexpr int PCI_CAP_EXP_ENDPOINT_SIZEOF_V1 = 20;
inline constexpr int PCI_CAP_EXP_ENDPOINT_SIZEOF_V2 = 44;

// Alternative Routing-ID Interpretation (extended capability).
inline constexpr u16 PCI_EXT_CAP_ID_ARI = 0x0e;
inline constexpr int PCI_ARI_CAP = 4;
inline constexpr u16 PCI_ARI_CAP_MFVC = 0x0001;
inline constexpr u16 PCI_ARI_CAP_ACS = 0x0002;
constexpr unsigned int PCI_ARI_CAP_NFN(u16 cap) { return (cap >> 8) & 0xff; }
inline constexpr int PCI_ARI_CTRL = 6;

// Class codes (class >> 8) the core itself tells apart.
inline constexpr unsigned int PCI_CLASS_STORAGE_IDE = 0x0101;
inline constexpr unsigned int PCI_CLASS_BRIDGE_HOST = 0x0600;
inline constexpr unsigned int PCI_CLASS_BRIDGE_PCI = 0x0604;
inline constexpr unsigned int PCI_CLASS_BRIDGE_CARDBUS = 0x0607;
