// The EFI early console: kernel messages drawn straight into the linear
// framebuffer the firmware left, before any display driver exists
// ("earlyprintk=efi"). Used during boot under the console lock.
#include <asm/bootparam.h>
#include <asm/early_ioremap.h>
#include <asm/efi_early_printk_rules.h>
#include <asm/ioremap.h>
#include <asm/sysfb.h>
#include <varno/console.h>
#include <varno/efi.h>
#include <varno/errno.h>
#include <varno/font.h>
#include <varno/init.h>

extern "C" {
int early_efi_setup(struct console *con, char *options);
void early_efi_write(struct console *con, const char *str, unsigned num);
}

namespace {

const struct font_desc *font;
efi_early_printk_rules::Geometry geometry;
efi_early_printk_rules::Cursor cursor;
// The whole framebuffer, mapped once the console is to stay after boot.
void __iomem *efi_fb;
bool early_efi_keep;

// Scan lines through the whole mapping, else one early mapping each.
struct ScanLines {
	u32 *map(u32 y)
	{
		const unsigned long offset = static_cast<unsigned long>(y) * screen_info.lfb_linelength;
		if (efi_fb)
			return reinterpret_cast<u32 *>(static_cast<u8 *>(efi_fb) + offset);
		return static_cast<u32 *>(early_ioremap(screen_info.lfb_base + offset, screen_info.lfb_width * 4));
	}
	void unmap(u32 *line)
	{
		if (!efi_fb)
			early_iounmap(line, screen_info.lfb_width * 4);
	}
};

} // namespace

extern "C" {
struct console early_efi_console = {
	.name = "earlyefi",
	.write = early_efi_write,
	.setup = early_efi_setup,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};
}

extern "C" int __init early_efi_setup(struct console *con, char *)
{
	const struct screen_info &si = screen_info;
	if (!efi_early_printk_rules::depth_supported(si.lfb_depth) || !si.lfb_base ||
	    !efi_early_printk_rules::screen_fits(si.lfb_width, si.lfb_height, si.lfb_linelength, si.lfb_size))
		return -ENODEV;
	font = get_default_font(si.lfb_width, si.lfb_height, ~0u, ~0u);
	if (!font || font->width != 8 || si.lfb_width < 8 || si.lfb_height < static_cast<u32>(font->height))
		return -ENODEV;
	geometry = {si.lfb_width, si.lfb_height, static_cast<u32>(font->width), static_cast<u32>(font->height),
		    static_cast<const u8 *>(font->data)};
	ScanLines fb;
	cursor = efi_early_printk_rules::start(fb, geometry);
	if (!(con->flags & CON_BOOT))
		early_efi_keep = true;
	return 0;
}

extern "C" void early_efi_write(struct console *, const char *str, unsigned num)
{
	if (!font)
		return;
	ScanLines fb;
	efi_early_printk_rules::write(fb, geometry, cursor, str, num);
}

// A console that stays after boot draws through one mapping of the whole
// framebuffer: the early windows go away with start-up.
static int __init early_efi_map_fb(void)
{
	if (!early_efi_keep || !font)
		return 0;
	const unsigned long size = screen_info.lfb_size ? screen_info.lfb_size
							: static_cast<unsigned long>(screen_info.lfb_height) * screen_info.lfb_linelength;
	efi_fb = ioremap_nocache(screen_info.lfb_base, size);
	return efi_fb ? 0 : -ENOMEM;
}
early_initcall(early_efi_map_fb);
