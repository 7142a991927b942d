// The boot shim's EFI form: an EFI application that plays the boot loader.
// It reads the command line and the initial RAM disk from QEMU's
// configuration device, the graphics mode into the screen description,
// places the kernel image, takes the firmware's memory map, leaves boot
// services and hands the kernel the boot-parameter block with its EFI
// information and an e820 map made from the memory map.
//
// The image is position-independent and carries no relocations: the
// firmware may load it anywhere.
#include <cstddef>
#include <cstdint>

#include <asm/bootparam.h>
#include <asm/efi_rules.h>
#include <asm/qemu_debug_exit.h>

#include "efi_boot.h"
#include "fw_cfg.h"
#include "shim_layout.h"

namespace {

constexpr std::uint64_t DEFAULT_LOAD_ADDR = 0x1000000;
constexpr std::uint64_t IDENTITY_MAPPED_LIMIT = 1ULL << 32;
constexpr std::uint64_t PAGE = 4096;
// The image runs at any 2 MiB boundary.
constexpr std::uint64_t KERNEL_ALIGN = 0x200000;

efi_system_table_t *systab;
efi_boot_services_t *boot;

void serial_puts(const char *s)
{
	for (; *s; s++) {
		while (!(fw_cfg::inb(0x3f8 + 5) & 0x20))
			;
		fw_cfg::outb(static_cast<std::uint8_t>(*s), 0x3f8);
	}
}

// Says text on the firmware's console while boot services run (which
// OVMF also copies to the serial port), else on the serial port itself.
void say(const char *text)
{
	if (!boot || !systab->con_out) {
		serial_puts(text);
		return;
	}
	auto *out = reinterpret_cast<efi_simple_text_output_t *>(systab->con_out);
	char16_t line[160];
	std::size_t n = 0;
	for (const char *p = text; *p; p++) {
		if (*p == '\n')
			line[n++] = u'\r';
		line[n++] = static_cast<char16_t>(*p);
		if (n >= sizeof(line) / sizeof(line[0]) - 3 || !p[1]) {
			line[n] = 0;
			out->output_string(out, line);
			n = 0;
		}
	}
}

constexpr std::uint16_t RESET_CONTROL_PORT = 0xcf9;
constexpr std::uint8_t RESET_CONTROL_HARD_RESET = 0x06;

// As the PVH shim: QEMU's debug-exit device first (status 1 reads as a
// failure), then a reset, then a halt.
[[noreturn]] void fail(const char *why)
{
	say("varno EFI boot: ");
	say(why);
	say("\n");
	fw_cfg::outb(1, QEMU_DEBUG_EXIT_PORT);
	fw_cfg::outb(RESET_CONTROL_HARD_RESET, RESET_CONTROL_PORT);
	for (;;)
		asm volatile("cli; hlt");
}

void copy_bytes(void *dst, const void *src, std::size_t n)
{
	asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}

void zero_bytes(void *dst, std::size_t n)
{
	asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(0) : "memory");
}

std::uint64_t pages_of(std::uint64_t bytes)
{
	return (bytes + PAGE - 1) / PAGE;
}

// Memory that stays the loader's once boot services are gone.
std::uint64_t allocate_below(std::uint64_t bytes, std::uint64_t limit)
{
	std::uint64_t addr = limit - 1;
	if (boot->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA, pages_of(bytes), &addr) != EFI_SUCCESS)
		return 0;
	return addr;
}

// The screen the firmware's graphics output left: an EFI framebuffer of
// 32 bits a pixel, or no description (a text console or a Blt-only mode).
void fill_screen_info(boot_params *bp)
{
	void *iface = nullptr;
	if (boot->locate_protocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &iface) != EFI_SUCCESS || !iface)
		return;
	const auto *gop = static_cast<efi_graphics_output_protocol_t *>(iface);
	const efi_graphics_output_mode_t *mode = gop->mode;
	if (!mode || !mode->info)
		return;
	const efi_graphics_output_mode_info_t *info = mode->info;
	screen_info si{};
	switch (info->pixel_format) {
	case PIXEL_RGB_RESERVED_8BIT:
		si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
		si.red_pos = 0;
		si.green_pos = 8;
		si.blue_pos = 16;
		si.rsvd_pos = 24;
		break;
	case PIXEL_BGR_RESERVED_8BIT:
		si.red_size = si.green_size = si.blue_size = si.rsvd_size = 8;
		si.blue_pos = 0;
		si.green_pos = 8;
		si.red_pos = 16;
		si.rsvd_pos = 24;
		break;
	default:
		return;
	}
	if (mode->frame_buffer_base >> 32 || info->horizontal_resolution > 0xffff ||
	    info->vertical_resolution > 0xffff || info->pixels_per_scan_line > 0xffff / 4)
		return;
	si.orig_video_isVGA = VIDEO_TYPE_EFI;
	si.lfb_width = static_cast<std::uint16_t>(info->horizontal_resolution);
	si.lfb_height = static_cast<std::uint16_t>(info->vertical_resolution);
	si.lfb_depth = 32;
	si.lfb_linelength = static_cast<std::uint16_t>(info->pixels_per_scan_line * 4);
	si.lfb_base = static_cast<std::uint32_t>(mode->frame_buffer_base);
	// An EFI framebuffer's size is given in bytes.
	si.lfb_size = mode->frame_buffer_size > 0xffffffffULL ? 0xffffffffu
							       : static_cast<std::uint32_t>(mode->frame_buffer_size);
	si.pages = 1;
	copy_bytes(bp->screen_info, &si, sizeof(si));
}

} // namespace

extern "C" {
extern const unsigned char kernel_payload[], kernel_payload_end[];
extern const std::uint32_t kernel_footprint;
extern const unsigned char efi_image_start[], efi_image_end[];

alignas(4096) std::uint64_t efi_shim_pml4[512];
alignas(4096) std::uint64_t efi_shim_pdpt[512];
alignas(4096) std::uint64_t efi_shim_pd[4][512];
alignas(4096) struct boot_params efi_shim_boot_params;
char efi_shim_cmdline[COMMAND_LINE_SIZE];
shim_e820_ext_record efi_shim_e820_ext;

// Leaves for the image (efi_head.S): our page tables, GDT and the entry.
[[noreturn]] void efi_shim_enter(std::uint64_t pml4, std::uint64_t entry, std::uint64_t boot_params);

efi_status_t EFIAPI efi_shim_main(efi_handle_t image, efi_system_table_t *table);
}

efi_status_t EFIAPI efi_shim_main(efi_handle_t image, efi_system_table_t *table)
{
	systab = table;
	if (!table || efi_rules::check_systab(table->hdr) == efi_rules::SystabCheck::bad_signature)
		return EFI_LOAD_ERROR;
	boot = reinterpret_cast<efi_boot_services_t *>(table->boottime);
	// The firmware's watchdog would reset the machine while a slow
	// machine copies the image.
	boot->set_watchdog_timer(0, 0, 0, nullptr);

	if (reinterpret_cast<std::uintptr_t>(efi_image_end) > IDENTITY_MAPPED_LIMIT)
		fail("the firmware loaded this image above 4 GiB, which the hand-over does not map");

	boot_params *bp = &efi_shim_boot_params;
	zero_bytes(bp, sizeof(*bp));

	// Command line, always terminated.
	if (fw_cfg::present()) {
		unsigned char size_le[4];
		fw_cfg::select(fw_cfg::CMDLINE_SIZE);
		fw_cfg::read(size_le, 4);
		std::uint32_t len = std::uint32_t(size_le[0]) | (std::uint32_t(size_le[1]) << 8) |
				    (std::uint32_t(size_le[2]) << 16) | (std::uint32_t(size_le[3]) << 24);
		if (len) {
			if (len > COMMAND_LINE_SIZE - 1) {
				say("varno EFI boot: command line cut to its first 2047 bytes\n");
				len = COMMAND_LINE_SIZE - 1;
			}
			fw_cfg::select(fw_cfg::CMDLINE_DATA);
			fw_cfg::read(efi_shim_cmdline, len);
		}
		efi_shim_cmdline[len] = '\0';
	}
	bp->hdr.cmd_line_ptr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(efi_shim_cmdline));
	bp->ext_cmd_line_ptr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(efi_shim_cmdline) >> 32);
	bp->hdr.cmdline_size = COMMAND_LINE_SIZE - 1;

	// Initial RAM disk: the configuration file the runner gives, read into
	// loader memory below 4 GiB.
	std::uint16_t initrd_key;
	std::uint32_t initrd_len;
	if (fw_cfg::find("opt/varno/initrd", &initrd_key, &initrd_len) && initrd_len) {
		const std::uint64_t at = allocate_below(initrd_len, IDENTITY_MAPPED_LIMIT);
		if (!at)
			fail("no memory below 4 GiB for the initial RAM disk");
		if (!fw_cfg::read_item(initrd_key, reinterpret_cast<void *>(at), initrd_len))
			fail("the configuration device failed to read opt/varno/initrd");
		bp->hdr.ramdisk_image = static_cast<std::uint32_t>(at);
		bp->hdr.ramdisk_size = initrd_len;
	}

	fill_screen_info(bp);

	bp->hdr.version = 0x020f;
	bp->hdr.type_of_loader = 0xff;
	bp->hdr.boot_flag = 0xaa55;
	bp->hdr.header = 0x53726448; // "HdrS"
	bp->hdr.kernel_alignment = 0x200000;
	bp->hdr.relocatable_kernel = 1;

	// The image's place, taken from the firmware so that nothing of its
	// own lies there.
	std::uint64_t load = DEFAULT_LOAD_ADDR;
	char text[32];
	const int text_len = fw_cfg::read_file("opt/varno/load_addr", text, sizeof(text));
	if (text_len != fw_cfg::ABSENT && (text_len == fw_cfg::TOO_LONG || !shim_parse_number(text, &load)))
		fail("bad opt/varno/load_addr");
	if (load & (KERNEL_ALIGN - 1))
		fail("opt/varno/load_addr is not 2 MiB aligned");
	if (load + kernel_footprint > IDENTITY_MAPPED_LIMIT)
		fail("the image would end above 4 GiB");
	std::uint64_t placed = load;
	if (boot->allocate_pages(EFI_ALLOCATE_ADDRESS, EFI_LOADER_DATA, pages_of(kernel_footprint), &placed) !=
	    EFI_SUCCESS) {
		// An address the runner named is kept to; else the image goes
		// to any 2 MiB boundary the firmware leaves free below 4 GiB.
		if (text_len != fw_cfg::ABSENT)
			fail("the firmware holds memory where opt/varno/load_addr puts the image");
		const std::uint64_t any = allocate_below(kernel_footprint + KERNEL_ALIGN, IDENTITY_MAPPED_LIMIT);
		if (!any)
			fail("no memory below 4 GiB for the kernel image");
		load = (any + KERNEL_ALIGN - 1) & ~(KERNEL_ALIGN - 1);
	}
	const std::size_t payload = static_cast<std::size_t>(kernel_payload_end - kernel_payload);
	copy_bytes(reinterpret_cast<void *>(load), kernel_payload, payload);

	// A test may hand over a broken system table or memory map, to see
	// the kernel refuse it.
	char test[32];
	const int test_len = fw_cfg::read_file("opt/varno/efi_test", test, sizeof(test));
	const bool bad_systab = test_len > 0 && fw_cfg::name_equals(test, "bad_systab");
	const bool bad_memmap = test_len > 0 && fw_cfg::name_equals(test, "bad_memmap");
	std::uint64_t systab_phys = reinterpret_cast<std::uintptr_t>(table);
	if (bad_systab) {
		const std::uint64_t copy = allocate_below(sizeof(efi_system_table_t), IDENTITY_MAPPED_LIMIT);
		if (!copy)
			fail("no memory for the test's system table");
		copy_bytes(reinterpret_cast<void *>(copy), table, sizeof(efi_system_table_t));
		reinterpret_cast<efi_system_table_t *>(copy)->hdr.signature ^= 1;
		systab_phys = copy;
	}

	// The memory map, with room for the descriptors that allocating its
	// buffer and leaving may add.
	std::uint64_t map_size = 0, key = 0, desc_size = 0;
	std::uint32_t desc_version = 0;
	efi_status_t st = boot->get_memory_map(&map_size, nullptr, &key, &desc_size, &desc_version);
	if (st != EFI_BUFFER_TOO_SMALL || !desc_size)
		fail("the firmware gave no memory map size");
	// The sizes come from the firmware: a descriptor the walks cannot step
	// by, or a map larger than the boot block's 32-bit size holds, is
	// refused before any room is taken for it.
	const std::uint64_t map_room = efi_rules::memmap_room(map_size, desc_size, 32);
	if (!map_room)
		fail("the firmware's memory map is malformed");
	const std::uint64_t map = allocate_below(map_room, IDENTITY_MAPPED_LIMIT);
	if (!map)
		fail("no memory for the memory map");

	// UEFI: a map key that went stale between the map and the exit makes
	// ExitBootServices fail; the map is then read again, with no
	// allocation in between, and the exit tried again.
	bool left = false;
	for (int attempt = 0; attempt < 8 && !left; attempt++) {
		map_size = map_room;
		st = boot->get_memory_map(&map_size, reinterpret_cast<void *>(map), &key, &desc_size, &desc_version);
		if (st != EFI_SUCCESS)
			fail("the firmware's memory map could not be read");
		st = boot->exit_boot_services(image, key);
		left = st == EFI_SUCCESS;
		if (!left && st != EFI_INVALID_PARAMETER)
			fail("the firmware refused to leave boot services");
	}
	if (!left)
		fail("the firmware refused to leave boot services");
	// From here on nothing of the firmware's boot services may be used.
	boot = nullptr;

	// Whatever the firmware sent the 8259 pair is masked, as a boot
	// loader leaves it.
	asm volatile("cli");
	fw_cfg::outb(0xff, 0xa1);
	fw_cfg::outb(0xfb, 0x21);

	efi_info ei{};
	ei.efi_loader_signature = EFI64_LOADER_SIGNATURE;
	ei.efi_systab = static_cast<std::uint32_t>(systab_phys);
	ei.efi_systab_hi = static_cast<std::uint32_t>(systab_phys >> 32);
	ei.efi_memdesc_size = static_cast<std::uint32_t>(bad_memmap ? 8 : desc_size);
	ei.efi_memdesc_version = desc_version;
	ei.efi_memmap = static_cast<std::uint32_t>(map);
	ei.efi_memmap_hi = static_cast<std::uint32_t>(map >> 32);
	ei.efi_memmap_size = static_cast<std::uint32_t>(map_size);
	bp->efi_info = ei;

	// The e820 map: the first 128 ranges in the block, the rest in one
	// setup-data record.
	static efi_rules::e820_range ranges[E820MAX + SHIM_E820_EXT_MAX];
	std::uint32_t nr = 0;
	if (!efi_rules::memmap_well_formed(map_size, desc_size))
		fail("the firmware's memory map is malformed");
	switch (efi_rules::memmap_to_e820(reinterpret_cast<const void *>(map), map_size / desc_size, desc_size, ranges,
					  E820MAX + SHIM_E820_EXT_MAX, &nr)) {
	case efi_rules::MemmapResult::ok:
		break;
	case efi_rules::MemmapResult::malformed:
		fail("the firmware's memory map has a descriptor that wraps");
	case efi_rules::MemmapResult::too_many:
		fail("the memory map has more ranges than the boot block and its record hold");
	}
	for (std::uint32_t i = 0; i < nr; i++) {
		e820entry *to = i < E820MAX ? &bp->e820_map[i] : &efi_shim_e820_ext.entries[i - E820MAX];
		to->addr = ranges[i].addr;
		to->size = ranges[i].size;
		to->type = ranges[i].type;
	}
	bp->e820_entries = static_cast<std::uint8_t>(nr < E820MAX ? nr : E820MAX);
	if (nr > E820MAX) {
		efi_shim_e820_ext.next = 0;
		efi_shim_e820_ext.type = SETUP_E820_EXT;
		efi_shim_e820_ext.len = (nr - E820MAX) * sizeof(e820entry);
		bp->hdr.setup_data = reinterpret_cast<std::uintptr_t>(&efi_shim_e820_ext);
	}

	// Identity mapping of the first 4 GiB with 2 MiB pages, as the PVH
	// shim hands over.
	for (unsigned i = 0; i < 4; i++) {
		efi_shim_pdpt[i] = reinterpret_cast<std::uintptr_t>(efi_shim_pd[i]) | 0x3;
		for (unsigned j = 0; j < 512; j++)
			efi_shim_pd[i][j] = ((std::uint64_t(i) << 30) | (std::uint64_t(j) << 21)) | 0x83;
	}
	efi_shim_pml4[0] = reinterpret_cast<std::uintptr_t>(efi_shim_pdpt) | 0x3;

	efi_shim_enter(reinterpret_cast<std::uintptr_t>(efi_shim_pml4), load, reinterpret_cast<std::uintptr_t>(bp));
}

// What the compiler may call for copies and clears.
extern "C" void *memcpy(void *dst, const void *src, std::size_t n)
{
	copy_bytes(dst, src, n);
	return dst;
}

extern "C" void *memset(void *dst, int c, std::size_t n)
{
	void *p = dst;
	asm volatile("rep stosb" : "+D"(p), "+c"(n) : "a"(c) : "memory");
	return dst;
}
