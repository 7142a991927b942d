// Architecture set-up: what the entry code, start_kernel and the start-up
// code of other subsystems share.
#pragma once

#include <asm/bootparam.h>
#include <varno/compiler.h>
#include <varno/types.h>

struct resource;
struct dentry;

extern "C" {
extern struct boot_params boot_params;
void x86_64_start_kernel(char *real_mode_data);
void x86_64_start_reservations(char *real_mode_data);
void setup_arch(char **cmdline_p);
void reserve_ebda_region(void);

// The boot loader's type and version, combined with the extended fields
// (the form the sysctl shows).
extern int bootloader_type, bootloader_version;
extern unsigned long saved_video_mode;
// The boot loader's copy of the primary display's EDID block; all zero
// when there is none.
extern u8 edid_info[128];

// Page numbers of the end of RAM and of RAM below 4 GiB, and the
// direct-mapping address of the end of RAM.
extern unsigned long max_pfn, max_low_pfn;
extern void *high_memory;

// Where the initial RAM disk was moved to (0 if it was not); its
// direct-mapping range is in <varno/initrd.h>.
extern u64 relocated_ramdisk;

// The architecture's directory in the debug file system, or null.
extern struct dentry *arch_debugfs_dir;
int arch_kdebugfs_init(void);

// The CMOS RAM index of the Simple Boot Flag, from the ACPI "BOOT"
// table; -1 when there is none.
extern int sbf_port;

// Bytes of low memory kept from the allocator ("reservelow").
extern u32 reserve_low;

// The image's own ranges in the memory resource tree.
extern struct resource code_resource, data_resource, bss_resource;

// 64-bit address and size of the initial RAM disk the boot loader left.
u64 get_ramdisk_image(void);
u64 get_ramdisk_size(void);

// The brk area at the image end: zeroed start-up memory that is never
// freed, open until setup_arch reserves what was used and closes it.
extern char *_brk_start, *_brk_end;
extern char __brk_base[], __brk_limit[];
void *extend_brk(size_t size, size_t align);

// The first steps of start-up, before paging reaches all memory: page
// tables built on demand from the early fault, and the boot data copied
// out of the real-mode block (arch/x86/kernel/head64.cpp).
int early_make_pgtable(unsigned long address);
void copy_bootdata(char *real_mode_data);
void reset_early_page_tables(void);
// The early exception handler's calls (head_64.S): a BUG site's fix-up,
// and the report of an exception nothing fixed, which does not return.
int early_fixup_bug(unsigned long *ip);
void early_exception_report(unsigned long *frame);
}

// Reserves `size` bytes of the brk area for a subsystem at build time.
// The placeholder function only carries the reservation into the image's
// brk section and is itself discarded at link time.
#define RESERVE_BRK(name, size)                                                    \
	__section(".discard.text") __used noinline static void                     \
	__brk_reservation_fn_##name##__(void)                                     \
	{                                                                          \
		asm volatile(".pushsection .brk_reservation,\"aw\",@nobits\n"      \
			     ".brk." #name ":\n"                                   \
			     " 1:.skip %c0\n"                                      \
			     " .size .brk." #name ", . - 1b\n"                     \
			     " .popsection"                                        \
			     :                                                     \
			     : "i"(size));                                         \
	}
