// The boot shim: turns QEMU's PVH start-of-day information into the
// kernel's boot-parameter block and places the kernel image.
//
// The load address is 16 MiB unless the QEMU configuration file
// "opt/varno/load_addr" names another (hexadecimal or decimal).
#include <cstddef>
#include <cstdint>

#include <asm/bootparam.h>
#include <asm/qemu_debug_exit.h>

#include "fw_cfg.h"
#include "shim_layout.h"

namespace {

constexpr std::uint32_t HVM_START_MAGIC = 0x336ec578;
constexpr std::uint32_t DEFAULT_LOAD_ADDR = 0x1000000;

struct hvm_start_info {
	std::uint32_t magic;
	std::uint32_t version;
	std::uint32_t flags;
	std::uint32_t nr_modules;
	std::uint64_t modlist_paddr;
	std::uint64_t cmdline_paddr;
	std::uint64_t rsdp_paddr;
	std::uint64_t memmap_paddr;
	std::uint32_t memmap_entries;
	std::uint32_t reserved;
};
static_assert(sizeof(hvm_start_info) == 56);

struct hvm_modlist_entry {
	std::uint64_t paddr;
	std::uint64_t size;
	std::uint64_t cmdline_paddr;
	std::uint64_t reserved;
};
static_assert(sizeof(hvm_modlist_entry) == 32);

using fw_cfg::inb;
using fw_cfg::outb;

// Zeroes n bytes, a multiple of 4.
void zero_words(void *dst, std::size_t n)
{
	std::size_t words = n / 4;
	asm volatile("rep stosl" : "+D"(dst), "+c"(words) : "a"(0) : "memory");
}

void serial_puts(const char *s)
{
	for (; *s; s++) {
		while (!(inb(0x3f8 + 5) & 0x20))
			;
		outb(static_cast<std::uint8_t>(*s), 0x3f8);
	}
}

void serial_put_hex(std::uint64_t v)
{
	char text[19] = "0x";
	int digits = 8;
	while (digits < 16 && (v >> (4 * digits)))
		digits++;
	for (int i = 0; i < digits; i++)
		text[2 + i] = "0123456789abcdef"[(v >> (4 * (digits - 1 - i))) & 0xf];
	text[2 + digits] = '\0';
	serial_puts(text);
}

// Ways out of a refused boot, tried in order: QEMU's debug-exit device
// (present under make run and the tests; status 1 reads as a failure), a
// reset through the PCI reset-control register (QEMU leaves on it with
// -no-reboot), and a halt where neither exists.
constexpr std::uint16_t RESET_CONTROL_PORT = 0xcf9;
constexpr std::uint8_t RESET_CONTROL_HARD_RESET = 0x06;

[[noreturn]] void fail(const char *why)
{
	serial_puts("varno boot shim: ");
	serial_puts(why);
	serial_puts("\n");
	outb(1, QEMU_DEBUG_EXIT_PORT);
	outb(RESET_CONTROL_HARD_RESET, RESET_CONTROL_PORT);
	for (;;)
		asm volatile("cli; hlt");
}

inline void cpuid(std::uint32_t leaf, std::uint32_t *a, std::uint32_t *b, std::uint32_t *c,
		  std::uint32_t *d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "a"(leaf), "c"(0));
}

// Whether the processor can run 64-bit code (CPUID 0x80000001, EDX bit 29).
// Without it, entering long mode would end in a triple fault with nothing
// said.
bool cpu_has_long_mode()
{
	std::uint32_t a, b, c, d;
	cpuid(0x80000000, &a, &b, &c, &d);
	if (a < 0x80000001)
		return false;
	cpuid(0x80000001, &a, &b, &c, &d);
	return d & (1u << 29);
}

} // namespace

extern "C" {
extern const unsigned char kernel_payload[], kernel_payload_end[];
extern const std::uint32_t kernel_footprint;
extern const unsigned char _shim_start[];

std::uint32_t shim_boot_params_addr;
std::uint32_t shim_kernel_entry;
// Bytes of the payload that the entry code copies to shim_kernel_entry
// once in long mode, where a step moves eight bytes rather than four.
std::uint32_t shim_payload_size;

alignas(4096) std::uint64_t shim_pml4[512];
alignas(4096) std::uint64_t shim_pdpt[512];
alignas(4096) std::uint64_t shim_pd[4][512];
alignas(4096) struct boot_params shim_boot_params;
char shim_cmdline[COMMAND_LINE_SIZE];
shim_e820_ext_record shim_e820_ext;
shim_text shim_refusal;

void shim_main(const hvm_start_info *info);
}

void shim_main(const hvm_start_info *info)
{
	// QEMU lays the command line out before this block: one of more than
	// about 4 KiB overwrites it.
	if (info->magic != HVM_START_MAGIC)
		fail("no PVH start-of-day information (is the command line over 4 KiB?)");
	if (!cpu_has_long_mode())
		fail("this processor has no 64-bit long mode; the kernel needs an x86-64 processor");

	// A boot loader hands over with every legacy interrupt masked: the
	// firmware left the 8259 pair delivering the timer on vectors that the
	// kernel's exception handlers own.
	outb(0xff, 0xa1);
	outb(0xfb, 0x21);

	boot_params *bp = &shim_boot_params;
	static_assert(sizeof(*bp) % 4 == 0);
	zero_words(bp, sizeof(*bp));

	// Firmware memory map.
	const hvm_memmap_table_entry *map = nullptr;
	std::uint32_t map_entries = 0;
	if (info->version >= 1 && info->memmap_paddr) {
		map = reinterpret_cast<const hvm_memmap_table_entry *>(static_cast<std::uintptr_t>(info->memmap_paddr));
		map_entries = info->memmap_entries;
		if (const char *why = shim_fill_memory_map(bp, map, map_entries, &shim_e820_ext))
			fail(why);
	}

	// Command line, always terminated.
	if (info->cmdline_paddr) {
		const char *src = reinterpret_cast<const char *>(static_cast<std::uintptr_t>(info->cmdline_paddr));
		std::uint32_t i = 0;
		for (; i < COMMAND_LINE_SIZE - 1 && src[i]; i++)
			shim_cmdline[i] = src[i];
		shim_cmdline[i] = '\0';
		if (src[i])
			serial_puts("varno boot shim: command line cut to its first 2047 bytes\n");
	}
	bp->hdr.cmd_line_ptr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(shim_cmdline));
	bp->ext_cmd_line_ptr = 0;
	bp->hdr.cmdline_size = COMMAND_LINE_SIZE - 1;

	// Initial RAM disk: module 0, left where QEMU put it.
	if (info->nr_modules && info->modlist_paddr) {
		auto *mod = reinterpret_cast<const hvm_modlist_entry *>(
			static_cast<std::uintptr_t>(info->modlist_paddr));
		bp->hdr.ramdisk_image = static_cast<std::uint32_t>(mod->paddr);
		bp->ext_ramdisk_image = static_cast<std::uint32_t>(mod->paddr >> 32);
		bp->hdr.ramdisk_size = static_cast<std::uint32_t>(mod->size);
		bp->ext_ramdisk_size = static_cast<std::uint32_t>(mod->size >> 32);
	}

	// The screen the firmware's video BIOS left. The address goes through
	// a register so that the compiler does not take a fixed low address
	// for an out-of-bounds one.
	std::uintptr_t bda = BIOS_DATA_AREA;
	asm("" : "+r"(bda));
	shim_fill_screen_info(bp, reinterpret_cast<const std::uint8_t *>(bda));

	bp->hdr.version = 0x020f;
	bp->hdr.type_of_loader = 0xff;
	bp->hdr.boot_flag = 0xaa55;
	bp->hdr.header = 0x53726448; // "HdrS"
	bp->hdr.kernel_alignment = 0x200000;
	bp->hdr.relocatable_kernel = 1;
	bp->sentinel = 0;

	// Where the image goes. The payload ends with the initialised data;
	// the memory the image takes runs on to its footprint, whose
	// uninitialised part the kernel zeroes itself.
	std::uint64_t load = DEFAULT_LOAD_ADDR;
	char text[32];
	int text_len = fw_cfg::read_file("opt/varno/load_addr", text, sizeof(text));
	if (text_len != fw_cfg::ABSENT && (text_len == fw_cfg::TOO_LONG || !shim_parse_number(text, &load)))
		fail("bad opt/varno/load_addr");
	std::uint32_t size = static_cast<std::uint32_t>(kernel_payload_end - kernel_payload);
	// The image may cover the payload (the entry code copies it from the
	// end down), never the shim's own code, data and stack below it.
	if (const char *why = shim_check_placement(bp, map, map_entries, load, kernel_footprint,
						   reinterpret_cast<std::uintptr_t>(_shim_start),
						   reinterpret_cast<std::uintptr_t>(kernel_payload))) {
		// Say what the boot needs besides why it cannot have it.
		serial_puts("varno boot shim: the image takes [mem ");
		serial_put_hex(load);
		serial_puts("-");
		serial_put_hex(load + kernel_footprint - 1);
		serial_puts("], the shim [mem ");
		serial_put_hex(reinterpret_cast<std::uintptr_t>(_shim_start));
		serial_puts("-");
		serial_put_hex(reinterpret_cast<std::uintptr_t>(kernel_payload) - 1);
		serial_puts("]\n");
		// At the usual address, an image that meets the RAM disk at the
		// top of memory, or the top itself, asks for more memory.
		if (text_len == fw_cfg::ABSENT) {
			std::uint64_t least = shim_least_memory_mib(bp, map, map_entries, load, kernel_footprint);
			if (least)
				fail(shim_too_little_memory(&shim_refusal, least, bp->hdr.ramdisk_size != 0));
		}
		fail(why);
	}
	// The placement check refused a destination over the shim's own
	// part; one over the payload is copied in the direction that keeps
	// the source whole.
	shim_payload_size = size;

	// Identity mapping of the first 4 GiB with 2 MiB pages.
	for (unsigned i = 0; i < 4; i++) {
		shim_pdpt[i] = reinterpret_cast<std::uintptr_t>(shim_pd[i]) | 0x3;
		for (unsigned j = 0; j < 512; j++)
			shim_pd[i][j] = ((std::uint64_t(i) << 30) | (std::uint64_t(j) << 21)) | 0x83;
	}
	shim_pml4[0] = reinterpret_cast<std::uintptr_t>(shim_pdpt) | 0x3;

	shim_boot_params_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(bp));
	shim_kernel_entry = static_cast<std::uint32_t>(load);
}
