// The log's trace event (system "printk"): each text handed to the
// consoles, before the console level decides whether they print it. The
// record is seen by user space, hence the asserts.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

extern "C" {
extern struct tracepoint __tracepoint_console;
}

// (text, its length): the text need not end with a NUL.
inline constexpr tracepoint_event<__tracepoint_console, const char *, size_t> trace_console;

// The text follows the fixed part, NUL-terminated.
struct console_record {
	struct trace_entry ent;
	u32 msg;

	static size_t dynamic_size(const char *, size_t len) { return len + 1; }
	void assign(const char *text, size_t len)
	{
		char *tail = reinterpret_cast<char *>(this) + sizeof(*this);
		memcpy(tail, text, len);
		tail[len] = '\0';
		msg = trace_data_loc(static_cast<u32>(sizeof(*this)), static_cast<u32>(len + 1));
	}
};
static_assert(__builtin_offsetof(console_record, msg) == 8);
static_assert(sizeof(console_record) == 12);
