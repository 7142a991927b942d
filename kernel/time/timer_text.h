// Where the timer-list and timer-statistics texts go: a file's buffer once
// /proc serves them, or the kernel log.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct timer_text_sink {
	void (*write)(void *ctx, const char *text, size_t len);
	void *ctx;
};

extern "C" {
__printf(2, 3) void timer_text_printf(struct timer_text_sink *m, const char *fmt, ...);
// The name of the symbol at addr, or "<%pK>" of it.
void timer_text_symbol(struct timer_text_sink *m, const void *addr);

// The texts of the "timer_list" and "timer_stats" files.
void timer_list_show_all(struct timer_text_sink *m);
void timer_stats_show(struct timer_text_sink *m);
// A write to "timer_stats": the byte count or an error.
ssize_t timer_stats_write(const char *buf, size_t count, long offset);
void sysrq_timer_list_show(void);
}
