// Architecture set-up.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/string.h>

extern "C" {
// The image's copy of the boot-parameter block, filled by the entry code.
struct boot_params boot_params;
}

static char command_line[COMMAND_LINE_SIZE] __initdata;

extern "C" void __init setup_arch(char **cmdline_p)
{
	strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	parse_early_param();

	// A larger log buffer asked for with log_buf_len= is taken from boot
	// memory as soon as the options are known.
	setup_log_buf(1);
}
