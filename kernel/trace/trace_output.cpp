// Output of trace lines: the trace_seq appends that reach into the file
// system (paths, sequence files).
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/path.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/trace_seq.h>

extern "C" int trace_seq_path(struct trace_seq *s, const struct path *path)
{
	if (s->full)
		return 0;
	if (s->len >= TRACE_SEQ_CAPACITY) {
		s->full = 1;
		return 0;
	}
	// The path is rendered into the tail of the page, then moved to the
	// end of the content with its newlines escaped.
	char *start = reinterpret_cast<char *>(s->buffer) + s->len;
	char *end = reinterpret_cast<char *>(s->buffer) + TRACE_SEQ_BUF_SIZE;
	char *p = d_path(path, start, static_cast<int>(end - start));
	if (IS_ERR(p))
		return trace_seq_putc(s, '?');
	const size_t len = strlen(p);
	size_t newlines = 0;
	for (size_t i = 0; i < len; i++)
		newlines += p[i] == '\n';
	const size_t escaped = len + 3 * newlines;
	if (escaped > TRACE_SEQ_CAPACITY - s->len) {
		s->full = 1;
		return 0;
	}
	memmove(start, p, len);
	// Expand from the back: the write position never falls behind the
	// read position.
	for (size_t i = len, w = escaped; i-- > 0;) {
		if (start[i] == '\n') {
			start[--w] = '2';
			start[--w] = '1';
			start[--w] = '0';
			start[--w] = '\\';
		} else {
			start[--w] = start[i];
		}
	}
	s->len += escaped;
	return 1;
}
EXPORT_SYMBOL_GPL(trace_seq_path);

extern "C" int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	const unsigned len = s->len < TRACE_SEQ_CAPACITY ? s->len : TRACE_SEQ_CAPACITY;
	const int ret = seq_write(m, s->buffer, len);
	// Only what reached the file is gone: a refusal keeps the text for
	// the next call.
	if (!ret)
		trace_seq_init(s);
	return ret;
}
