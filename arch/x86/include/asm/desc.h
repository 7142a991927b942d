// Descriptor tables: the GDT and the IDT.
#pragma once

#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/types.h>

#define GDT_ENTRIES 16
#define GDT_ENTRY_KERNEL32_CS 1
#define GDT_ENTRY_KERNEL_CS 2
#define GDT_ENTRY_KERNEL_DS 3
#define GDT_ENTRY_DEFAULT_USER32_CS 4
#define GDT_ENTRY_DEFAULT_USER_DS 5
#define GDT_ENTRY_DEFAULT_USER_CS 6
#define GDT_ENTRY_TSS 8 // 16 bytes: slots 8 and 9
#define GDT_ENTRY_LDT 10 // 16 bytes: slots 10 and 11
#define GDT_ENTRY_TLS_MIN 12
#define GDT_ENTRY_TLS_ENTRIES 3
#define GDT_ENTRY_TLS_MAX (GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES - 1)
#define GDT_ENTRY_PER_CPU 15
#define GDT_SIZE (GDT_ENTRIES * 8)
#define __KERNEL32_CS (GDT_ENTRY_KERNEL32_CS * 8)
#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)
#define __USER32_CS (GDT_ENTRY_DEFAULT_USER32_CS * 8 + 3)
#define __USER_DS (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __USER_CS (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)

// System-descriptor types.
#define DESC_LDT 0x2
#define DESC_TSS 0x9
#define LDT_ENTRY_SIZE 8

#define NR_VECTORS 256
#define NUM_EXCEPTION_VECTORS 32
#define GATE_INTERRUPT 0xe

struct desc_struct {
	u64 raw;
};

struct gdt_page {
	struct desc_struct gdt[GDT_ENTRIES];
} __aligned(4096);

DECLARE_PER_CPU(struct gdt_page, gdt_page);

static inline struct desc_struct *get_cpu_gdt_table(unsigned int cpu)
{
	return per_cpu(gdt_page, cpu).gdt;
}

// A 16-byte system descriptor: a TSS or an LDT, with a 64-bit base.
struct __attribute__((packed)) ldttss_desc64 {
	u16 limit0;
	u16 base0;
	u8 base1;
	u8 type_attr; // type, present bit
	u8 limit1_flags;
	u8 base2;
	u32 base3;
	u32 zero1;
};
static_assert(sizeof(ldttss_desc64) == 16);

static inline ldttss_desc64 make_tssldt_descriptor(unsigned long addr, unsigned int type, unsigned int size)
{
	ldttss_desc64 d{};
	d.limit0 = static_cast<u16>(size);
	d.base0 = static_cast<u16>(addr);
	d.base1 = static_cast<u8>(addr >> 16);
	d.type_attr = static_cast<u8>(0x80 | type);
	d.limit1_flags = static_cast<u8>((size >> 16) & 0xf);
	d.base2 = static_cast<u8>(addr >> 24);
	d.base3 = static_cast<u32>(addr >> 32);
	return d;
}

struct __attribute__((packed)) gate_desc {
	u16 offset_low;
	u16 segment;
	u8 ist;
	u8 type_attr;
	u16 offset_middle;
	u32 offset_high;
	u32 zero;
};
static_assert(sizeof(gate_desc) == 16);

struct __attribute__((packed)) desc_ptr {
	u16 size;
	unsigned long address;
};
static_assert(sizeof(desc_ptr) == 10);

extern "C" {
extern gate_desc idt_table[NR_VECTORS];
extern gate_desc trace_idt_table[NR_VECTORS];
extern struct desc_ptr idt_descr;
}

// An interrupt gate at privilege 0 with no interrupt stack.
static inline gate_desc make_intr_gate(const void *handler, u16 selector)
{
	unsigned long addr = reinterpret_cast<unsigned long>(handler);
	gate_desc g{};
	g.offset_low = static_cast<u16>(addr);
	g.segment = selector;
	g.ist = 0;
	g.type_attr = 0x80 | GATE_INTERRUPT;
	g.offset_middle = static_cast<u16>(addr >> 16);
	g.offset_high = static_cast<u32>(addr >> 32);
	return g;
}

static __always_inline void native_load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" : : "m"(*dtr));
}
