// Descriptor tables: the GDT and the IDT. The numbers before the records
// are shared with the entry code in assembly.
#pragma once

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
// A selector's table indicator: set for an entry of the local table.
#define SEGMENT_TI_MASK 0x4

// System-descriptor types.
#define DESC_LDT 0x2
#define DESC_TSS 0x9
#define LDT_ENTRY_SIZE 8

#define GATE_INTERRUPT 0xe

#ifndef __ASSEMBLY__

#include <asm/irq_vectors.h>
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/types.h>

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
// The regular table, the copy used while the interrupt-vector trace events
// are on, and the copy used while an NMI runs over the debug stack (its
// debug and breakpoint gates use no separate stack).
extern gate_desc idt_table[NR_VECTORS];
extern gate_desc trace_idt_table[NR_VECTORS];
extern gate_desc debug_idt_table[NR_VECTORS];
extern struct desc_ptr idt_descr;
extern struct desc_ptr debug_idt_descr;
extern struct desc_ptr trace_idt_descr;
// Vectors device interrupts may not take (exceptions, system vectors).
extern unsigned long used_vectors[NR_VECTORS / (8 * sizeof(long))];
// Marks a system vector used and lowers first_system_vector to it; a
// vector already used is a kernel bug.
void alloc_system_vector(int vector);
}

struct task_struct;
struct user_regset;
extern "C" {
// The TLS slots as a register set of user_desc records (the i386 view):
// 1 + the highest slot in use (0 when none).
int regset_tls_active(struct task_struct *target, const struct user_regset *regset);
int regset_tls_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf, void __user *ubuf);
int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, const void __user *ubuf);
}

// Interrupt-stack-table slots of the exception stacks.
constexpr unsigned int DOUBLEFAULT_STACK = 1;
constexpr unsigned int NMI_STACK = 2;
constexpr unsigned int DEBUG_STACK = 3;
constexpr unsigned int MCE_STACK = 4;

// Gate descriptor: an interrupt gate (interrupts off on entry) of the given
// privilege with the given interrupt-stack-table slot (0: none).
static inline gate_desc pack_gate(const void *handler, unsigned int dpl, unsigned int ist,
				  u16 selector)
{
	unsigned long addr = reinterpret_cast<unsigned long>(handler);
	gate_desc g{};
	g.offset_low = static_cast<u16>(addr);
	g.segment = selector;
	g.ist = static_cast<u8>(ist & 7);
	g.type_attr = static_cast<u8>(0x80 | GATE_INTERRUPT | ((dpl & 3) << 5));
	g.offset_middle = static_cast<u16>(addr >> 16);
	g.offset_high = static_cast<u32>(addr >> 32);
	return g;
}

// An interrupt gate at privilege 0 with no interrupt stack.
static inline gate_desc make_intr_gate(const void *handler, u16 selector)
{
	return pack_gate(handler, 0, 0, selector);
}

static inline unsigned long gate_offset(const gate_desc &g)
{
	return g.offset_low | (static_cast<unsigned long>(g.offset_middle) << 16) |
	       (static_cast<unsigned long>(g.offset_high) << 32);
}

extern "C" {
// Gate writers. Each writes the regular table and the trace table alike,
// except set_trace_intr_gate, which writes the trace table alone (for the
// vectors whose tracing stub differs). A vector above 255 is a kernel bug.
void set_intr_gate(unsigned int n, const void *addr);
void set_trace_intr_gate(unsigned int n, const void *addr);
void set_intr_gate_ist(unsigned int n, const void *addr, unsigned int ist);
// Privilege 3: user code may raise the vector with an explicit instruction.
void set_system_intr_gate(unsigned int n, const void *addr);
void set_system_intr_gate_ist(unsigned int n, const void *addr, unsigned int ist);
// A privilege-0 gate without a separate stack, in the debug table only.
void set_nmi_gate(unsigned int n, const void *addr);
// alloc_system_vector, then set_intr_gate.
void alloc_intr_gate(unsigned int n, const void *addr);
// Which table this processor uses: the debug one while an NMI runs on the
// debug stack, the trace one while interrupt-vector events are on.
void load_debug_idt(void);
void load_trace_idt(void);
bool is_debug_idt_enabled(void);
bool is_trace_idt_enabled(void);
}

static __always_inline void native_load_idt(const struct desc_ptr *dtr)
{
	asm volatile("lidt %0" : : "m"(*dtr));
}

#endif // __ASSEMBLY__
