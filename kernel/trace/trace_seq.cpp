// Appends to a trace_seq. Each first tests the sticky full flag; room is
// one page less one byte less the content.
#include <varno/bitmap.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>

namespace {

unsigned trace_seq_room(const struct trace_seq *s) { return TRACE_SEQ_CAPACITY - s->len; }

char *trace_seq_end(struct trace_seq *s) { return reinterpret_cast<char *>(s->buffer) + s->len; }

// Formats with `print` (vsnprintf or bstr_printf) at the end; the text
// counts only if its terminator fits too.
template <typename Print>
int trace_seq_format(struct trace_seq *s, Print print)
{
	if (s->full)
		return 0;
	const unsigned room = trace_seq_room(s);
	if (!room)
		return 0;
	const int len = print(trace_seq_end(s), room);
	if (len < 0 || static_cast<unsigned>(len) >= room) {
		s->full = 1;
		return 0;
	}
	s->len += len;
	return static_cast<int>(room);
}

} // namespace

extern "C" int trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args)
{
	return trace_seq_format(s, [&](char *buf, unsigned room) {
		va_list copy;
		va_copy(copy, args);
		const int len = vsnprintf(buf, room, fmt, copy);
		va_end(copy);
		return len;
	});
}
EXPORT_SYMBOL_GPL(trace_seq_vprintf);

extern "C" int trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int ret = trace_seq_vprintf(s, fmt, args);
	va_end(args);
	return ret ? 1 : 0;
}
EXPORT_SYMBOL_GPL(trace_seq_printf);

extern "C" int trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary)
{
	return trace_seq_format(s, [&](char *buf, unsigned room) { return bstr_printf(buf, room, fmt, binary); });
}
EXPORT_SYMBOL_GPL(trace_seq_bprintf);

extern "C" int trace_seq_putmem(struct trace_seq *s, const void *mem, size_t len)
{
	if (s->full)
		return 0;
	if (len > trace_seq_room(s)) {
		s->full = 1;
		return 0;
	}
	memcpy(trace_seq_end(s), mem, len);
	s->len += len;
	return static_cast<int>(len);
}
EXPORT_SYMBOL_GPL(trace_seq_putmem);

extern "C" int trace_seq_puts(struct trace_seq *s, const char *str)
{
	return trace_seq_putmem(s, str, strlen(str));
}
EXPORT_SYMBOL_GPL(trace_seq_puts);

extern "C" int trace_seq_putc(struct trace_seq *s, unsigned char c)
{
	if (s->full)
		return 0;
	if (s->len >= TRACE_SEQ_CAPACITY) {
		s->full = 1;
		return 0;
	}
	s->buffer[s->len++] = c;
	return 1;
}
EXPORT_SYMBOL_GPL(trace_seq_putc);

extern "C" int trace_seq_putmem_hex(struct trace_seq *s, const void *mem, size_t len)
{
	constexpr size_t max_bytes = 8;
	static constexpr char digits[] = "0123456789abcdef";
	if (s->full)
		return 0;
	if (len > max_bytes)
		len = max_bytes;
	// The last byte first: a little-endian integer reads as its value.
	char hex[2 * max_bytes + 1];
	const auto *data = static_cast<const unsigned char *>(mem);
	size_t j = 0;
	for (size_t i = len; i-- > 0;) {
		hex[j++] = digits[data[i] >> 4];
		hex[j++] = digits[data[i] & 0xf];
	}
	hex[j++] = ' ';
	return trace_seq_putmem(s, hex, j);
}
EXPORT_SYMBOL_GPL(trace_seq_putmem_hex);

extern "C" void *trace_seq_reserve(struct trace_seq *s, size_t len)
{
	if (s->full)
		return nullptr;
	if (len > trace_seq_room(s)) {
		s->full = 1;
		return nullptr;
	}
	void *ret = trace_seq_end(s);
	s->len += len;
	return ret;
}
EXPORT_SYMBOL_GPL(trace_seq_reserve);

extern "C" int trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits)
{
	if (s->full)
		return 0;
	const unsigned room = trace_seq_room(s);
	if (!room)
		return 0;
	s->len += bitmap_scnprintf(trace_seq_end(s), room, maskp, nmaskbits);
	return 1;
}
EXPORT_SYMBOL_GPL(trace_seq_bitmask);
