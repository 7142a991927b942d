// The early console: kernel messages on a legacy serial port or the VGA
// text screen before the real console drivers exist, chosen with
// "earlyprintk=". The console layer replays the log to it and drops it
// when a real console takes over, unless "keep" was given.
//
// The write routines take no lock: they run under the console lock, and
// with interrupts off from the early exception path.
#include "early_printk.h"

#include <asm/bootparam.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/console.h>
#include <varno/init.h>
#include <varno/hvc_xen.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>

// ---------------------------------------------------------------------
// Serial port (8250/16550 register layout)

enum : u16 {
	TXR = 0, // transmit register (divisor low with DLAB)
	IER = 1, // interrupt enable (divisor high with DLAB)
	FCR = 2, // FIFO control
	LCR = 3, // line control
	MCR = 4, // modem control
	LSR = 5, // line status
	DLL = 0,
	DLH = 1,
};
// The port decodes eight consecutive I/O addresses from its base.
static constexpr unsigned long SERIAL_WINDOW = 8;
static constexpr u8 LCR_DLAB = 0x80;
static constexpr u8 LSR_THRE = 0x20; // transmitter holding register empty

static constexpr unsigned int DEFAULT_BAUD = 9600;
static constexpr unsigned int XMTRDY_POLLS = 0xffff;

static int early_serial_base = 0x3f8;

// The transmitter is given 65,535 polls to become ready; the character is
// written either way. 0, or -1 when it never became ready.
static int early_serial_putc(unsigned char ch)
{
	unsigned int timeout = XMTRDY_POLLS;
	u16 base = static_cast<u16>(early_serial_base);

	while ((inb(base + LSR) & LSR_THRE) == 0 && --timeout)
		cpu_relax();
	outb(ch, base + TXR);
	return timeout ? 0 : -1;
}

static void early_serial_write(struct console *, const char *s, unsigned n)
{
	for (; n > 0 && *s; n--) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(static_cast<unsigned char>(*s));
		s++;
	}
}

// [,]port[,baud], where port is "0x" and a hexadecimal base or "ttyS" and
// unit 0 or 1; any other unit means the first port.
struct early_serial_setting early_serial_parse(const char *s, int base)
{
	static const int bases[] = {0x3f8, 0x2f8};
	unsigned long baud = DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;

	if (*s) {
		if (!strncmp(s, "0x", 2)) {
			// Only a number whose whole register window lies in the I/O
			// space replaces the base: "0x" alone, or a base whose window
			// runs past 0xffff (the offsets would wrap to low ports such
			// as the DMA controller's), would program some other device.
			unsigned long port = simple_strtoul(s, &e, 16);
			if (e != s + 2 && port <= 0x10000 - SERIAL_WINDOW)
				base = static_cast<int>(port);
		} else {
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			unsigned long port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}

	if (*s) {
		baud = simple_strtoul(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}

	// The divisor register holds 1 to 65,535: a rate above 115,200 would
	// give 0, which leaves the port silent, and a rate below 2 would be
	// cut to its low 16 bits. Both are held at the nearest rate the port has.
	unsigned long divisor = 115200 / baud;
	if (divisor == 0)
		divisor = 1;
	if (divisor > 0xffff)
		divisor = 0xffff;
	return {base, static_cast<unsigned int>(divisor)};
}

static void __init early_serial_init(const char *s)
{
	struct early_serial_setting setting = early_serial_parse(s, early_serial_base);
	early_serial_base = setting.base;
	u16 base = static_cast<u16>(early_serial_base);

	outb(0x3, base + LCR); // 8 data bits, no parity, 1 stop bit
	outb(0, base + IER);   // no interrupts
	outb(0, base + FCR);   // no FIFO
	outb(0x3, base + MCR); // DTR and RTS

	u8 c = inb(base + LCR);
	outb(c | LCR_DLAB, base + LCR);
	outb(static_cast<u8>(setting.divisor & 0xff), base + DLL);
	outb(static_cast<u8>((setting.divisor >> 8) & 0xff), base + DLH);
	outb(c & ~LCR_DLAB, base + LCR);
}

static struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

// ---------------------------------------------------------------------
// VGA text screen

// The colour text window: 32 KiB.
static constexpr int VGA_TEXT_CELLS = 0x8000 / 2;
static constexpr u16 VGA_BLANK = 0x0720;
static constexpr u16 VGA_ATTR = 0x0700;

struct early_vga_screen early_vga = {nullptr, 80, 25, 0, 25};

void early_vga_write(struct console *, const char *str, unsigned n)
{
	struct early_vga_screen &v = early_vga;
	char c;

	for (; n > 0 && (c = *str++) != '\0'; n--) {
		if (v.current_ypos >= v.max_ypos) {
			// Scroll one row up and blank the last row.
			int j = 0;
			for (int k = 1; k < v.max_ypos; k++, j++)
				for (int i = 0; i < v.max_xpos; i++)
					v.mem[v.max_xpos * j + i] = v.mem[v.max_xpos * k + i];
			for (int i = 0; i < v.max_xpos; i++)
				v.mem[v.max_xpos * j + i] = VGA_BLANK;
			v.current_ypos = v.max_ypos - 1;
		}
		if (c == '\n') {
			v.current_xpos = 0;
			v.current_ypos++;
		} else if (c != '\r') {
			v.mem[v.max_xpos * v.current_ypos + v.current_xpos++] =
				static_cast<u16>(VGA_ATTR | static_cast<unsigned char>(c));
			if (v.current_xpos >= v.max_xpos) {
				v.current_xpos = 0;
				v.current_ypos++;
			}
		}
	}
}

static struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

// Takes the screen geometry when the boot loader left a VGA colour text
// mode whose screen fits the text window.
static bool __init early_vga_setup(void)
{
	struct screen_info si;
	memcpy(&si, boot_params.screen_info, sizeof(si));
	int cols = si.orig_video_cols;
	int lines = si.orig_video_lines;

	if (si.orig_video_isVGA != VIDEO_TYPE_VGA_TEXT)
		return false;
	if (cols == 0 || lines == 0 || cols * lines > VGA_TEXT_CELLS)
		return false;
	early_vga.mem = static_cast<u16 *>(__va(COLOUR_TEXT_WINDOW));
	early_vga.max_xpos = cols;
	early_vga.max_ypos = lines;
	early_vga.current_ypos = si.orig_y;
	early_vga.current_xpos = 0;
	return true;
}

// ---------------------------------------------------------------------
// The option

extern "C" struct console early_efi_console;

static void __init early_console_register(struct console *con, int keep)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep)
		early_console->flags = static_cast<short>(early_console->flags & ~CON_BOOT);
	else
		early_console->flags |= CON_BOOT;
	register_console(early_console);
}

static int __init setup_early_printk(char *buf)
{
	if (!buf)
		return 0;
	if (early_console)
		return 0;

	int keep = strstr(buf, "keep") != nullptr;

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "vga", 3) && early_vga_setup())
			early_console_register(&early_vga_console, keep);
		// The Xen console writes only in a paravirtualised Xen guest.
		if (!strncmp(buf, "xen", 3))
			early_console_register(&xenboot_console, keep);
		// The framebuffer the EFI firmware left.
		if (!strncmp(buf, "efi", 3))
			early_console_register(&early_efi_console, keep);
		// A value ending in "serial" leaves buf at its end: stop there
		// rather than step into the next option.
		if (*buf != '\0')
			buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
