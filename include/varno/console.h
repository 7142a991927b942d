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
