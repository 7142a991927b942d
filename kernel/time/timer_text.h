// Where the timer-list and timer-statistics texts go: a file's buffer once
// /proc serves them, or the kernel log.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct timer_text_sink {
	void (*write)(void *ctx, const char *text, size_t len);
	void *ctx;
};

// A write to "timer_stats" is one control character and a newline at the
// file's start. The /proc side checks it before it reads the caller's
// bytes, so that a bad pointer still gets -EINVAL.
constexpr size_t TIMER_STATS_WRITE_LEN = 2;
constexpr bool timer_stats_write_fits(size_t count, long offset)
{
	return count == TIMER_STATS_WRITE_LEN && offset == 0;
}

extern "C" {
__printf(2, 3) void timer_text_printf(struct timer_text_sink *m, const char *fmt, ...);
// The name of the symbol at addr, or "<%pK>" of it.
void timer_text_symbol(struct timer_text_sink *m, const void *addr);

// Where a reader of "timer_list" is: cpu -1 is a pass's header record;
// the first pass shows the timers, the second the tick devices; now is the
// time of the read's start.
struct timer_list_iter {
	int cpu;
	bool second_pass;
	u64 now;
};

// The record at position pos, counted from the first header; false past
// the end. Position 0 takes a fresh now.
bool timer_list_start_iter(struct timer_list_iter *iter, long pos);
// The next record; false past the end.
bool timer_list_next_iter(struct timer_list_iter *iter);
void timer_list_show_iter(struct timer_text_sink *m, const struct timer_list_iter *iter);

// The texts of the "timer_list" and "timer_stats" files.
void timer_list_show_all(struct timer_text_sink *m);
void timer_stats_show(struct timer_text_sink *m);
// A write to "timer_stats": the byte count or an error.
ssize_t timer_stats_write(const char *buf, size_t count, long offset);
}
