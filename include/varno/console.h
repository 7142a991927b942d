// Consoles: drivers that print kernel messages, and the console lock.
#pragma once

#include <cstddef>
#include <varno/types.h>

struct tty_driver;

struct console {
	char name[16];
	void (*write)(struct console *, const char *, unsigned);
	int (*read)(struct console *, char *, unsigned);
	struct tty_driver *(*device)(struct console *, int *);
	void (*unblank)(void);
	int (*setup)(struct console *, char *);
	int (*early_setup)(void);
	short flags;
	// Negative until a unit is chosen: the one on the command line, else 0.
	short index;
	int cflag;
	void *data;
	struct console *next;
};

// Replay the log buffer to this console when it registers.
inline constexpr short CON_PRINTBUFFER = 0x1;
// The preferred console: heads the list, its terminal is /dev/console.
inline constexpr short CON_CONSDEV = 0x2;
inline constexpr short CON_ENABLED = 0x4;
// An early console, replaced when a real one registers.
inline constexpr short CON_BOOT = 0x8;
// May print while its processor is not online.
inline constexpr short CON_ANYTIME = 0x10;
// Attached to a braille display.
inline constexpr short CON_BRL = 0x20;

extern "C" {
// Registered consoles; walked under the console lock.
extern struct console *console_drivers;
extern int console_set_on_cmdline;
extern bool console_suspend_enabled;

int add_preferred_console(char *name, int idx, char *options);
int update_console_cmdline(char *name, int idx, char *name_new, int idx_new, char *options);
void register_console(struct console *newcon);
int unregister_console(struct console *console);

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_unblank(void);
void console_stop(struct console *console);
void console_start(struct console *console);
struct tty_driver *console_device(int *index);
void suspend_console(void);
void resume_console(void);

// Runs the console initcalls.
void console_init(void);
}

// Holds the console lock for a scope; leaving it prints what is pending.
class ConsoleLockGuard {
public:
	[[nodiscard]] ConsoleLockGuard() { console_lock(); }
	~ConsoleLockGuard() { console_unlock(); }
	ConsoleLockGuard(const ConsoleLockGuard &) = delete;
	ConsoleLockGuard &operator=(const ConsoleLockGuard &) = delete;
};

// A console font as the display driver keeps it: glyph rows padded to
// whole bytes, 32 rows per glyph.
struct console_font {
	unsigned int width, height;
	unsigned int charcount;
	unsigned char *data;
};

struct vc_data;
struct module;

// A console display driver: the virtual-terminal layer calls these with
// the console lock held. Empty slots marked optional are not called.
struct consw {
	struct module *owner;
	const char *(*con_startup)(void);
	void (*con_init)(struct vc_data *vc, int init);
	void (*con_deinit)(struct vc_data *vc);
	void (*con_clear)(struct vc_data *vc, int row, int column, int height, int width);
	void (*con_putc)(struct vc_data *vc, int cell, int row, int column);
	void (*con_putcs)(struct vc_data *vc, const unsigned short *cells, int count, int row, int column);
	// Mode CM_DRAW, CM_ERASE or CM_MOVE.
	void (*con_cursor)(struct vc_data *vc, int mode);
	// Non-zero: the driver moved the display and the buffer itself.
	int (*con_scroll)(struct vc_data *vc, int top, int bottom, int direction, int lines);
	void (*con_bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
	// Non-zero: the caller redraws the whole screen.
	int (*con_switch)(struct vc_data *vc);
	int (*con_blank)(struct vc_data *vc, int blank, int mode_switch);
	int (*con_font_set)(struct vc_data *vc, struct console_font *font, unsigned flags);
	int (*con_font_get)(struct vc_data *vc, struct console_font *font);
	int (*con_font_default)(struct vc_data *vc, struct console_font *font, char *name);
	int (*con_font_copy)(struct vc_data *vc, int other);
	// Optional; non-zero refuses the size.
	int (*con_resize)(struct vc_data *vc, unsigned int columns, unsigned int rows, unsigned int user);
	void (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
	int (*con_scrolldelta)(struct vc_data *vc, int lines);
	int (*con_set_origin)(struct vc_data *vc);
	void (*con_save_screen)(struct vc_data *vc);
	u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse,
			     u8 italic);
	void (*con_invert_region)(struct vc_data *vc, u16 *cells, int count);
	u16 *(*con_screen_pos)(struct vc_data *vc, int offset);
	unsigned long (*con_getxy)(struct vc_data *vc, unsigned long position, int *px, int *py);
	int (*con_debug_enter)(struct vc_data *vc);
	int (*con_debug_leave)(struct vc_data *vc);
};

// con_cursor modes.
inline constexpr int CM_DRAW = 1;
inline constexpr int CM_ERASE = 2;
inline constexpr int CM_MOVE = 3;
// con_scroll directions.
inline constexpr int SM_UP = 1;
inline constexpr int SM_DOWN = 2;

extern "C" {
// The driver new consoles start on; set by the platform before the
// virtual terminals start.
extern const struct consw *conswitchp;
extern const struct consw dummy_con;
// The VGA text console, the platform's start-up driver on a PC.
extern const struct consw vga_con;
// True when "nomodeset" asked display drivers to leave the text console be.
bool vgacon_text_force(void);

int do_take_over_console(const struct consw *csw, int first, int last, int deflt);
int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unregister_con_driver(const struct consw *csw);
void give_up_console(const struct consw *csw);
int con_is_bound(const struct consw *csw);
}
