// Architecture set-up.
//
// The first steps are here: the image and the initial RAM disk are
// reserved and the command line is shown and parsed for early options. The
// memory map, firmware tables and processors follow as their code arrives.
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
// The image's copy of the boot-parameter block, filled by the entry code.
struct boot_params boot_params;
}

static char command_line[COMMAND_LINE_SIZE] __initdata;

static u64 __init get_ramdisk_image()
{
	return boot_params.hdr.ramdisk_image | (static_cast<u64>(boot_params.ext_ramdisk_image) << 32);
}

static u64 __init get_ramdisk_size()
{
	return boot_params.hdr.ramdisk_size | (static_cast<u64>(boot_params.ext_ramdisk_size) << 32);
}

// Keeps the boot loader's initial RAM disk out of early allocations.
static void __init early_reserve_initrd()
{
	u64 image = get_ramdisk_image();
	u64 size = get_ramdisk_size();

	if (!boot_params.hdr.type_of_loader || !image || !size)
		return;
	u64 end = round_up(image + size, PAGE_SIZE);
	memblock_reserve(image, end - image);
}

extern "C" void __init setup_arch(char **cmdline_p)
{
	memblock_reserve(__pa_symbol(_text), static_cast<phys_addr_t>(__bss_stop - _text));

	early_reserve_initrd();

	pr_info("Command line: %s\n", boot_command_line);

	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	parse_early_param();

	// A larger log buffer asked for with log_buf_len= is taken from boot
	// memory as soon as the options are known.
	setup_log_buf(1);
}
