// The one-page text buffer in which every line of the tracing files is
// composed. Appends are all or nothing: one that does not fit writes
// nothing and sets the sticky `full` flag, after which every append fails
// until the buffer is initialised again, so a caller learns from a single
// result that the line must be handled again as a whole.
#pragma once

#include <varno/compiler.h>
#include <varno/stdarg.h>
#include <varno/types.h>

struct path;
struct seq_file;

inline constexpr unsigned TRACE_SEQ_BUF_SIZE = 4096;
// No append leaves more content than one page less one byte.
inline constexpr unsigned TRACE_SEQ_CAPACITY = TRACE_SEQ_BUF_SIZE - 1;

struct trace_seq {
	unsigned char buffer[TRACE_SEQ_BUF_SIZE];
	unsigned int len;
	unsigned int readpos;
	int full;
};

static inline void trace_seq_init(struct trace_seq *s)
{
	s->len = 0;
	s->readpos = 0;
	s->full = 0;
}

extern "C" {
__printf(2, 3) int trace_seq_printf(struct trace_seq *s, const char *fmt, ...);
__printf(2, 0) int trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args);
int trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary);
int trace_seq_puts(struct trace_seq *s, const char *str);
int trace_seq_putc(struct trace_seq *s, unsigned char c);
int trace_seq_putmem(struct trace_seq *s, const void *mem, size_t len);
int trace_seq_putmem_hex(struct trace_seq *s, const void *mem, size_t len);
void *trace_seq_reserve(struct trace_seq *s, size_t len);
int trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits);
int trace_seq_path(struct trace_seq *s, const struct path *path);
int trace_print_seq(struct seq_file *m, struct trace_seq *s);
}
