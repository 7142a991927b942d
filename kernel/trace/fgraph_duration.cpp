// The duration column of the function-graph listing.
#include <varno/ftrace_event.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>

#include "trace_functions_graph.h"

// Whole microseconds, then "." and as many digits of the nanosecond
// remainder as keep the number within 7 digits (at most 3), " us ", and
// blanks up to 7 digits.
extern "C" enum print_line_t trace_print_graph_duration(unsigned long long duration, struct trace_seq *s)
{
	constexpr int DIGITS = 7;
	const unsigned long long usecs = duration / 1000;
	const unsigned long long nsecs_rem = duration % 1000;
	char usecs_str[21];
	char nsecs_str[5];
	int len = snprintf(usecs_str, sizeof(usecs_str), "%llu", usecs);
	if (!trace_seq_printf(s, "%s", usecs_str))
		return TRACE_TYPE_PARTIAL_LINE;
	if (len < DIGITS) {
		// At most 3 digits, fewer when the whole part is 5 or 6 long.
		const int digits = DIGITS - len < 3 ? DIGITS - len : 3;
		snprintf(nsecs_str, static_cast<size_t>(digits + 1), "%03llu", nsecs_rem);
		if (!trace_seq_printf(s, ".%s", nsecs_str))
			return TRACE_TYPE_PARTIAL_LINE;
		len += static_cast<int>(strlen(nsecs_str));
	}
	if (!trace_seq_puts(s, " us "))
		return TRACE_TYPE_PARTIAL_LINE;
	for (int i = len; i < DIGITS; i++)
		if (!trace_seq_putc(s, ' '))
			return TRACE_TYPE_PARTIAL_LINE;
	return TRACE_TYPE_HANDLED;
}
