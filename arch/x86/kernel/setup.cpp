// Architecture set-up: from the copied boot-parameter block to the
// system's view of the machine.
//
// setup_arch runs once, on the boot processor, with interrupts off and the
// boot memory allocator as the only allocator. Its steps depend on each
// other through the memory map, memblock and the page tables, so their
// order is fixed. Steps of subsystems this kernel does not have yet are
// named where they belong.
#include <asm/vsyscall.h>
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/early_quirks.h>
#include <asm/pci_x86.h>
#include <asm/i8253.h>
#include <asm/early_ioremap.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/smp.h>
#include <asm/setup.h>
#include <asm/sysfb.h>
#include <asm/hypervisor.h>
#include <asm/kvm_para.h>
#include <asm/kvmclock.h>
#include <asm/mce.h>
#include <asm/x86_init.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/dmi.h>
#include <varno/efi.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/console.h>
#include <varno/initrd.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/sfi.h>
#include <varno/string.h>
#include <varno/swiotlb.h>

#include "setup_internal.h"

// Disk data the boot loader collected (enhanced disk drive services).
struct edd {
	u32 mbr_signature[EDD_MBR_SIG_MAX];
	u8 edd_info[EDDMAXNR * 82];
	u8 mbr_signature_nr;
	u8 edd_info_nr;
};

extern "C" {
// The image's copy of the boot-parameter block, filled by the entry code.
struct boot_params boot_params;

int bootloader_type, bootloader_version;
unsigned long saved_video_mode;
struct screen_info screen_info;
u8 edid_info[128];
unsigned int ROOT_DEV;
struct edd edd;

unsigned long max_pfn, max_low_pfn;
void *high_memory;
unsigned long mmu_cr4_features;

// Physical address of the moved initial RAM disk, 0 if it was not moved;
// the disk's direct-mapping range for the rest of start-up.
u64 relocated_ramdisk;
unsigned long initrd_start, initrd_end;

// Bytes of low memory kept from the allocator ("reservelow").
u32 reserve_low = 64 * 1024;

char *_brk_start = __brk_base;
char *_brk_end = __brk_base;

struct resource code_resource = {0, 0, "Kernel code", RESF_BUSY | RESF_MEM, nullptr, nullptr,
				 nullptr};
struct resource data_resource = {0, 0, "Kernel data", RESF_BUSY | RESF_MEM, nullptr, nullptr,
				 nullptr};
struct resource bss_resource = {0, 0, "Kernel bss", RESF_BUSY | RESF_MEM, nullptr, nullptr,
				nullptr};
}

static char command_line[COMMAND_LINE_SIZE] __initdata;

// The read-only bit of the root mount flags.
static constexpr int mount_read_only = 1;

// DMI data is copied into the brk area before memblock works.
RESERVE_BRK(dmi_alloc, 65536);

extern "C" u64 get_ramdisk_image(void)
{
	return ramdisk_image_of(boot_params);
}

extern "C" u64 get_ramdisk_size(void)
{
	return ramdisk_size_of(boot_params);
}

extern "C" void *extend_brk(size_t size, size_t align)
{
	BUG_ON(!_brk_start);
	BUG_ON(!align || (align & (align - 1)));

	const unsigned long start = brk_request_start(reinterpret_cast<unsigned long>(_brk_end), size, align,
						      reinterpret_cast<unsigned long>(__brk_limit));
	BUG_ON(!start);
	char *ret = reinterpret_cast<char *>(start);
	_brk_end = ret + size;
	memset(ret, 0, size);
	return ret;
}

// Reserves memory that must stay out of every allocation: the image, the
// initial RAM disk, the firmware's data. memblock_reserve fails only when
// the reserved array cannot grow; going on would let boot memory hand the
// range out, so the boot stops with the range named.
static void __init reserve_or_panic(phys_addr_t base, phys_addr_t size, const char *what)
{
	if (memblock_reserve(base, size))
		panic("Cannot reserve %s [mem %#010llx-%#010llx]\n", what,
		      static_cast<unsigned long long>(base),
		      static_cast<unsigned long long>(base + size - 1));
}

// Keeps what the brk area handed out and closes it.
static void __init reserve_brk()
{
	if (_brk_end > _brk_start)
		reserve_or_panic(__pa_symbol(_brk_start), static_cast<phys_addr_t>(_brk_end - _brk_start),
				 "the brk area");
	_brk_start = nullptr;
}

// Keeps the boot loader's initial RAM disk out of early allocations.
static void __init early_reserve_initrd()
{
	u64 image = get_ramdisk_image();
	u64 size = get_ramdisk_size();

	if (!boot_params.hdr.type_of_loader || !image || !size)
		return;
	u64 end = round_up(image + size, PAGE_SIZE);
	// A disk said to reach past the top of the address space is not
	// reserved; reserve_initrd refuses it as well.
	if (end <= image)
		return;
	reserve_or_panic(image, end - image, "the initial RAM disk");
}

// The early mapping moves at most this much of the old initial RAM disk at
// a time: the whole window of early mapping slots.
static constexpr u64 max_map_chunk = 256 * 1024;

// Copies the initial RAM disk below the end of the direct mapping.
static void __init relocate_initrd()
{
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();
	u64 area_size = round_up(ramdisk_size, PAGE_SIZE);

	relocated_ramdisk = memblock_find_in_range(0, static_cast<u64>(max_pfn_mapped) << PAGE_SHIFT,
						   area_size, PAGE_SIZE);
	if (!relocated_ramdisk)
		panic("Cannot find place for new RAMDISK of size %lld\n",
		      static_cast<long long>(ramdisk_size));

	reserve_or_panic(relocated_ramdisk, area_size, "the new RAMDISK");
	initrd_start = relocated_ramdisk + PAGE_OFFSET;
	initrd_end = initrd_start + ramdisk_size;
	pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n",
		static_cast<unsigned long long>(relocated_ramdisk),
		static_cast<unsigned long long>(relocated_ramdisk + ramdisk_size - 1));

	char *q = reinterpret_cast<char *>(initrd_start);
	u64 src = ramdisk_image, left = ramdisk_size;
	while (left) {
		u64 slop = src & ~PAGE_MASK;
		u64 clen = min(left, max_map_chunk - slop);
		auto *p = static_cast<char *>(early_memremap(src & PAGE_MASK, clen + slop));
		// A window that cannot be mapped leaves zeroes in the copy.
		if (p) {
			memcpy(q, p + slop, clen);
			early_memunmap(p, clen + slop);
		} else {
			memset(q, 0, clen);
		}
		q += clen;
		src += clen;
		left -= clen;
	}

	pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
		static_cast<unsigned long long>(ramdisk_image),
		static_cast<unsigned long long>(ramdisk_image + ramdisk_size - 1),
		static_cast<unsigned long long>(relocated_ramdisk),
		static_cast<unsigned long long>(relocated_ramdisk + ramdisk_size - 1));
}

// Makes the initial RAM disk reachable through the direct mapping for the
// rest of start-up, moving it there if it lies beyond.
void __init reserve_initrd()
{
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();

	if (!boot_params.hdr.type_of_loader || !ramdisk_image || !ramdisk_size)
		return;

	initrd_start = 0;
	u64 mapped_size = memblock_mem_size(max_pfn_mapped);
	if (ramdisk_size >= (mapped_size >> 1))
		panic("initrd too large to handle, disabling initrd (%lld needed, %lld available)\n",
		      static_cast<long long>(ramdisk_size), static_cast<long long>(mapped_size >> 1));

	u64 ramdisk_end = round_up(ramdisk_image + ramdisk_size, PAGE_SIZE);
	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", static_cast<unsigned long long>(ramdisk_image),
		static_cast<unsigned long long>(ramdisk_end - 1));

	if (ramdisk_end > ramdisk_image &&
	    pfn_range_is_mapped(static_cast<unsigned long>(ramdisk_image >> PAGE_SHIFT),
				static_cast<unsigned long>(ramdisk_end >> PAGE_SHIFT))) {
		initrd_start = ramdisk_image + PAGE_OFFSET;
		initrd_end = initrd_start + ramdisk_size;
		return;
	}

	relocate_initrd();
	if (memblock_free(ramdisk_image, ramdisk_end - ramdisk_image))
		pr_warn("initrd: the old image's memory stays reserved\n");
}

// "reservelow=size": low memory the allocator must leave alone, for
// firmware that scribbles there.
static int __init parse_reservelow(char *p)
{
	if (!p)
		return -EINVAL;
	reserve_low = clamp_reserve_low(memparse(p, &p));
	return 0;
}
early_param("reservelow", parse_reservelow);

static void __init trim_low_memory_range()
{
	reserve_or_panic(0, ALIGN(static_cast<phys_addr_t>(reserve_low), PAGE_SIZE), "low memory");
}

static void __init copy_edd()
{
	memcpy(edd.mbr_signature, boot_params.edd_mbr_sig_buffer, sizeof(edd.mbr_signature));
	memcpy(edd.edd_info, boot_params.eddbuf, sizeof(edd.edd_info));
	edd.mbr_signature_nr = boot_params.edd_mbr_sig_buf_entries;
	edd.edd_info_nr = boot_params.eddbuf_entries;
}

// Crash-kernel reservation: low placements must sit below 896 MiB, the
// ",high" form anywhere below 64 TiB; the automatic low part for a high
// reservation leaves room for the bounce buffers.
static constexpr u64 crash_align = 16UL << 20;
static constexpr u64 crash_addr_low_max = 896UL << 20;
static constexpr u64 crash_addr_high_max = 1UL << 46;

static void __init reserve_crashkernel_low()
{
	unsigned long long low_base, low_size = 0;
	unsigned long long total_low_mem = memblock_mem_size(1UL << (32 - PAGE_SHIFT));
	bool automatic = false;

	int ret = parse_crashkernel_low(boot_command_line, total_low_mem, &low_size, &low_base);
	if (ret != 0) {
		// Without ",low": room for the bounce buffers and 8 MiB for the
		// crash kernel's own DMA allocations.
		low_size = swiotlb_size_or_default() + (8UL << 20);
		automatic = true;
	} else if (!low_size) {
		return;
	}

	low_base = memblock_find_in_range(low_size, 1ULL << 32, low_size, crash_align);
	if (!low_base) {
		if (!automatic)
			pr_info("crashkernel low reservation failed - No suitable area found.\n");
		return;
	}

	if (memblock_reserve(low_base, low_size)) {
		pr_info("crashkernel low reservation failed - memory could not be reserved.\n");
		return;
	}
	pr_info("Reserving %ldMB of low memory at %ldMB for crashkernel (System low RAM: %ldMB)\n",
		static_cast<unsigned long>(low_size >> 20), static_cast<unsigned long>(low_base >> 20),
		static_cast<unsigned long>(total_low_mem >> 20));
	crashk_low_res.start = low_base;
	crashk_low_res.end = low_base + low_size - 1;
	insert_resource(&iomem_resource, &crashk_low_res);
}

static void __init reserve_crashkernel()
{
	unsigned long long crash_size, crash_base;
	unsigned long long total_mem = memblock_phys_mem_size();
	bool high = false;

	int ret = parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
	if (ret != 0 || crash_size == 0) {
		ret = parse_crashkernel_high(boot_command_line, total_mem, &crash_size, &crash_base);
		if (ret != 0 || crash_size == 0)
			return;
		high = true;
	}

	if (crash_base == 0) {
		crash_base = memblock_find_in_range(crash_align,
						    high ? crash_addr_high_max : crash_addr_low_max,
						    crash_size, crash_align);
		if (!crash_base) {
			pr_info("crashkernel reservation failed - No suitable area found.\n");
			return;
		}
	} else {
		unsigned long long start = memblock_find_in_range(crash_base, crash_base + crash_size,
								  crash_size, 1UL << 20);
		if (start != crash_base) {
			pr_info("crashkernel reservation failed - memory is in use.\n");
			return;
		}
	}
	if (memblock_reserve(crash_base, crash_size)) {
		pr_info("crashkernel reservation failed - memory could not be reserved.\n");
		return;
	}

	pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
		static_cast<unsigned long>(crash_size >> 20), static_cast<unsigned long>(crash_base >> 20),
		static_cast<unsigned long>(total_mem >> 20));

	crashk_res.start = crash_base;
	crashk_res.end = crash_base + crash_size - 1;
	insert_resource(&iomem_resource, &crashk_res);

	if (crash_base >= (1ULL << 32))
		reserve_crashkernel_low();
}

// Calls fn(physical address, header plus data length, type) for every
// setup-data record; the one walk of the chain. Only each header is mapped.
template <typename Fn>
static void __init for_each_setup_data(Fn fn)
{
	u64 pa_data = boot_params.hdr.setup_data;

	while (pa_data) {
		auto *data = static_cast<struct setup_data *>(
			early_memremap(pa_data, sizeof(struct setup_data)));
		if (!data)
			return;
		u64 len = sizeof(struct setup_data) + data->len;
		u32 type = data->type;
		u64 pa_next = data->next;
		early_memunmap(data, sizeof(struct setup_data));
		fn(pa_data, len, type);
		pa_data = pa_next;
	}
}

// e820 records extend the memory map. (parse_e820_ext reads no further
// than the length it is given, cut to 32 bits as the record's own field.)
// "EL32" or "EL64" in the block's EFI information: booted by EFI (and
// 64-bit firmware for "EL64"); the firmware's memory map is then kept out
// of the allocator while the boot memory map is built.
static void __init detect_efi_boot()
{
	const u32 signature = boot_params.efi_info.efi_loader_signature;
	if (signature == EFI32_LOADER_SIGNATURE || signature == EFI64_LOADER_SIGNATURE)
		efi_set_flag(EFI_BOOT);
	if (signature == EFI64_LOADER_SIGNATURE)
		efi_set_flag(EFI_64BIT);
	if (efi_enabled(EFI_BOOT))
		efi_memblock_x86_reserve_range();
}

static void __init parse_setup_data()
{
	for_each_setup_data([](u64 pa, u64 len, u32 type) {
		switch (type) {
		case SETUP_E820_EXT:
			parse_e820_ext(pa, static_cast<u32>(len));
			break;
		case SETUP_EFI:
			parse_efi_setup(pa, static_cast<u32>(len));
			break;
		default:
			break;
		}
	});
}

static void __init memblock_x86_reserve_range_setup_data()
{
	for_each_setup_data([](u64 pa, u64 len, u32) { reserve_or_panic(pa, len, "setup data"); });
}

// Setup-data records stay out of the RAM the allocator may hand out.
static void __init e820_reserve_setup_data()
{
	if (!boot_params.hdr.setup_data)
		return;
	for_each_setup_data([](u64 pa, u64 len, u32) {
		e820_update_range(pa, len, E820_RAM, E820_RESERVED_KERN);
	});
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
	memcpy(&e820_saved, &e820, sizeof(e820));
	pr_info("extended physical RAM map:\n");
	e820_print_map("reserve setup_data");
}

// The image must lie in usable RAM whatever the firmware said.
static void __init e820_check_kernel_range()
{
	u64 start = __pa_symbol(_text);
	u64 size = __pa_symbol(__bss_stop) - start;

	if (e820_all_mapped(start, start + size, E820_RAM))
		return;
	pr_warn(".text .data .bss are not marked as E820_RAM!\n");
	e820_remove_range(start, size, E820_RAM, 0);
	e820_add_region(start, size, E820_RAM);
}

// The first page belongs to the BIOS, and 640 KiB to 1 MiB is the legacy
// video and ROM area, whatever the firmware map says.
// Physical address of the legacy video memory (graphics window first).
inline constexpr u64 LEGACY_VIDEO_MEMORY = 0xA0000;

// The firmware's map, as read before the low BIOS range was trimmed from
// the live one, gives the address to the kernel as RAM.
static bool __init firmware_ram_at(u64 addr)
{
	for (u32 i = 0; i < e820_saved.nr_map; i++) {
		const struct e820entry &entry = e820_saved.map[i];
		if (entry.type == E820_RAM && entry.addr <= addr && addr - entry.addr < entry.size)
			return true;
	}
	return false;
}

static void __init trim_bios_range()
{
	e820_update_range(0, PAGE_SIZE, E820_RAM, E820_RESERVED);
	e820_remove_range(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, E820_RAM, 1);
	sanitize_e820_map(e820.map, ARRAY_SIZE(e820.map), &e820.nr_map);
}

// Standard legacy I/O ports, claimed so that no driver takes them.
static struct resource standard_io_resources[] = {
	{0x00, 0x1f, "dma1", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0x20, 0x21, "pic1", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0x40, 0x43, "timer0", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0x50, 0x53, "timer1", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0x60, 0x60, "keyboard", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0x64, 0x64, "keyboard", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0x80, 0x8f, "dma page reg", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0xa0, 0xa1, "pic2", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0xc0, 0xdf, "dma2", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
	{0xf0, 0xff, "fpu", RESF_BUSY | RESF_IO, nullptr, nullptr, nullptr},
};

extern "C" void __init reserve_standard_io_resources(void)
{
	for (struct resource &res : standard_io_resources)
		request_resource(&ioport_resource, &res);
}

// What the boot loader told us: the root device, the screen and the
// loader's type and version.
static void __init copy_boot_loader_data()
{
	ROOT_DEV = old_decode_dev(boot_params.hdr.root_dev);
	memcpy(&screen_info, boot_params.screen_info, sizeof(screen_info));
	memcpy(edid_info, boot_params.edid_info, sizeof(edid_info));
	saved_video_mode = boot_params.hdr.vid_mode;
	bootloader_type = compute_bootloader_type(boot_params.hdr.type_of_loader,
						  boot_params.hdr.ext_loader_type);
	bootloader_version = compute_bootloader_version(bootloader_type,
							boot_params.hdr.ext_loader_ver);
}

// The image's text, data and brk bounds in init_mm and in the
// resources that claim its memory.
static void __init record_image_bounds()
{
	init_mm.start_code = reinterpret_cast<unsigned long>(_text);
	init_mm.end_code = reinterpret_cast<unsigned long>(_etext);
	init_mm.end_data = reinterpret_cast<unsigned long>(_edata);
	init_mm.brk = reinterpret_cast<unsigned long>(_brk_end);

	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	data_resource.start = __pa_symbol(_etext);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;
}

// The highest page of RAM, and of RAM below 4 GiB, from the final
// memory map.
static void __init find_memory_limits()
{
	max_pfn = e820_end_of_ram_pfn();
	// The MTRR set-up also programs the PAT; RAM the write-back registers
	// leave uncovered is taken out of the map.
	mtrr_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820_end_of_ram_pfn();
	// 31
	check_x2apic();

	// 32
	max_low_pfn = max_pfn > (1UL << (32 - PAGE_SHIFT)) ? e820_end_of_low_ram_pfn() : max_pfn;
	high_memory = __va(max_pfn << PAGE_SHIFT);
}

// Boot memory: the early page-table buffer, the brk area, the allocator
// filled from the memory map, the real-mode trampoline and the direct
// mapping of all RAM.
static void __init setup_boot_memory()
{
	early_alloc_pgt_buf();

	// 36
	reserve_brk();

	// 37
	cleanup_highmap();

	// 38
	memblock_set_current_limit(ISA_END_ADDRESS);
	memblock_x86_fill();

	// 39: the firmware's boot-services memory stays out of the allocator
	// until it has switched to virtual mode.
	if (efi_enabled(EFI_BOOT))
		efi_reserve_boot_services();
	// 40
	early_reserve_e820_mpc_new();
	// 41
	reserve_real_mode();
	// 42: Sandy Bridge graphics quirk (early PCI access).

	// 43
	trim_low_memory_range();

	// 44
	init_mem_mapping();
	// Page-fault handler.
	setup_real_mode();

	// 45
	memblock_set_current_limit(static_cast<phys_addr_t>(max_pfn_mapped) << PAGE_SHIFT);
	// A larger log buffer asked for with log_buf_len= is taken from
	// boot memory as soon as the options are known.
	setup_log_buf(1);
}

// The processors and interrupt controllers the firmware tables name.
static void __init setup_interrupt_controllers()
{
	if (smp_found_config)
		get_smp_config();
	// 60: processors to NUMA nodes.
	prefill_possible_map();
	init_cpu_to_node();
	init_apic_mappings();

	// 61
	if (x86_io_apic_ops.init)
		x86_io_apic_ops.init();
	kvm_guest_init();
	mcheck_init();
}

// The memory map becomes resources, and the gap above RAM is kept for
// devices.
static void __init register_memory_resources()
{
	e820_reserve_resources();
	e820_mark_nosave_regions(max_low_pfn);
	if (x86_init.resources.reserve_resources)
		x86_init.resources.reserve_resources();
	e820_setup_gap();
}

extern "C" void __init setup_arch(char **cmdline_p)
{
	// 1-3: the image, the initial RAM disk, the command line.
	reserve_or_panic(__pa_symbol(_text), static_cast<phys_addr_t>(__bss_stop - _text), "the kernel image");
	early_reserve_initrd();
	pr_info("Command line: %s\n", boot_command_line);

	// 4: early traps are in place since the entry code.
	early_cpu_init();
	arch_init_ideal_nops();
	early_ioremap_init();

	// 5-6
	copy_boot_loader_data();

	// 7: an EFI boot loader signs the block's EFI information.
	detect_efi_boot();

	// 8
	x86_init.oem.arch_setup();

	// 9
	iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;

	// 10-11
	setup_memory_map();
	parse_setup_data();

	// 12-13
	copy_edd();
	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~mount_read_only;

	// 14-15: text, data and brk bounds of init_mm (virtual memory).
	record_image_bounds();

	// 16
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	// 17
	x86_configure_nx();
	parse_early_param();
	x86_report_nx();

	// 18-21
	memblock_x86_reserve_range_setup_data();
	// 19: early PCI register dump (PCI).
	e820_reserve_setup_data();
	finish_e820_parsing();

	// 22
	if (efi_enabled(EFI_BOOT))
		efi_init();
	// 23
	dmi_scan_machine();
	// 24
	init_hypervisor_platform();

	// 25-26
	if (x86_init.resources.probe_roms)
		x86_init.resources.probe_roms();
	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);

	// 27-28
	e820_check_kernel_range();
	trim_bios_range();
	// 29
	early_gart_iommu_check();

	// 30-32
	find_memory_limits();

	// 33
	if (x86_init.mpparse.find_smp_config)
		x86_init.mpparse.find_smp_config();
	// 34: iBFT region (iSCSI boot firmware).

	// 35-45
	setup_boot_memory();

	// 46
	reserve_initrd();
	// 47: ACPI table override from the initial RAM disk (ACPI).
	if (initrd_start)
		acpi_initrd_override(reinterpret_cast<void *>(initrd_start), initrd_end - initrd_start);
	// 48
	vsmp_init();
	io_delay_init();
	// 49
	acpi_boot_table_init();
	early_acpi_boot_init();
	// 50: NUMA initialisation.
	initmem_init();

	// 51
	reserve_crashkernel();

	// 52
	memblock_find_dma_reserve();
	// 53
	kvmclock_init();

	// 54
	if (x86_init.paging.pagetable_init)
		x86_init.paging.pagetable_init();
	// The final page tables are in place: early mappings go through the
	// normal fixmap from here on.
	early_ioremap_reset();

	// 55
	if (boot_cpu_data.cpuid_level >= 0)
		mmu_cr4_features = native_read_cr4();
	if (trampoline_cr4_features)
		*trampoline_cr4_features = static_cast<u32>(mmu_cr4_features);
	// 56
	map_vsyscall();
	// 57
	if (pci_early_dump_regs)
		early_dump_pci_devices();
	early_quirks();
	// 58
	acpi_boot_init();
	sfi_init();
	// 59-61
	setup_interrupt_controllers();
	// 62
	register_memory_resources();

	// 63: the VGA text console starts the consoles; it hands over to the
	// dummy console itself when it finds no text adapter. An EFI machine
	// whose firmware map has RAM where the legacy video memory would be
	// has no text adapter to probe, and the probe would write that RAM.
	if (!efi_enabled(EFI_BOOT) || !firmware_ram_at(LEGACY_VIDEO_MEMORY))
		conswitchp = &vga_con;

	// 64
	if (x86_init.oem.banner)
		x86_init.oem.banner();
	if (x86_init.timers.wallclock_init)
		x86_init.timers.wallclock_init();

	// 65: machine-check initialisation (machine check); ideal NOPs.
	// The tick's true length follows from the PIT's input clock.
	register_refined_jiffies(PIT_TICK_RATE);
	// 66
	if (efi_enabled(EFI_BOOT))
		efi_apply_memmap_quirks();
}

// The image runs at its link address: the offset is always 0.
static int dump_kernel_offset(struct notifier_block *, unsigned long, void *)
{
	printk(KERN_EMERG "Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n",
	       reinterpret_cast<unsigned long>(_text) - __START_KERNEL, __START_KERNEL,
	       __START_KERNEL_map, __START_KERNEL_map + KERNEL_IMAGE_SIZE - 1);
	return 0;
}

static struct notifier_block kernel_offset_notifier = {dump_kernel_offset, nullptr, 0};

static int __init register_kernel_offset_dumper()
{
	atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
	return 0;
}
device_initcall(register_kernel_offset_dumper);
