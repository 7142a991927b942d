// Records of the MultiProcessor Specification (versions 1.1 and 1.4) as the
// firmware lays them out in memory.
#pragma once

#include <varno/types.h>

#define SMP_MAGIC_IDENT (('_' << 24) | ('P' << 16) | ('M' << 8) | '_')

// The floating pointer, 16 bytes on a 16-byte boundary.
struct __attribute__((packed)) mpf_intel {
	char signature[4]; // "_MP_"
	u32 physptr;       // configuration table, 0 if none
	u8 length;         // in 16-byte units: 1
	u8 specification;  // 1 or 4
	u8 checksum;
	u8 feature1; // default configuration number, 0 when a table is given
	u8 feature2;
	u8 feature3;
	u8 feature4;
	u8 feature5;
};
static_assert(sizeof(mpf_intel) == 16);
static_assert(__builtin_offsetof(mpf_intel, physptr) == 4);
static_assert(__builtin_offsetof(mpf_intel, specification) == 9);
static_assert(__builtin_offsetof(mpf_intel, feature1) == 11);

#define MPC_SIGNATURE "PCMP"

struct __attribute__((packed)) mpc_table {
	char signature[4];
	u16 length; // header and entries
	u8 spec;
	u8 checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
};
static_assert(sizeof(mpc_table) == 44);
static_assert(__builtin_offsetof(mpc_table, length) == 4);
static_assert(__builtin_offsetof(mpc_table, checksum) == 7);
static_assert(__builtin_offsetof(mpc_table, oemptr) == 28);
static_assert(__builtin_offsetof(mpc_table, lapic) == 36);

enum : u8 {
	MP_PROCESSOR = 0,
	MP_BUS = 1,
	MP_IOAPIC = 2,
	MP_INTSRC = 3,
	MP_LINTSRC = 4,
};

#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2

struct __attribute__((packed)) mpc_cpu {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 cpuflag;
	u32 cpufeature;
	u32 featureflag;
	u32 reserved[2];
};
static_assert(sizeof(mpc_cpu) == 20);

struct __attribute__((packed)) mpc_bus {
	u8 type;
	u8 busid;
	char bustype[6];
};
static_assert(sizeof(mpc_bus) == 8);

#define MPC_APIC_USABLE 0x01

struct __attribute__((packed)) mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
};
static_assert(sizeof(mpc_ioapic) == 8);

struct __attribute__((packed)) mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
};
static_assert(sizeof(mpc_intsrc) == 8);

enum mp_irq_source_types : u8 {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

#define MP_IRQPOL_MASK 0x3
#define MP_IRQTRIG_MASK 0xc
#define MP_APIC_ALL 0xff

struct __attribute__((packed)) mpc_lintsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbusid;
	u8 srcbusirq;
	u8 destapic;
	u8 destapiclint;
};
static_assert(sizeof(mpc_lintsrc) == 8);
