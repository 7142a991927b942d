// Formatted strings in kmalloc memory.
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>
#include <varno/tracepoint.h>

namespace {

// The allocation is charged to `caller`, the code that asked for the
// string, not to this library routine. Most strings are short: one pass
// into a buffer on the stack gives both the length and the text, and only
// a longer one is formatted a second time into its allocation.
char *format_allocated(gfp_t gfp, const char *fmt, va_list ap, unsigned long caller)
{
	char shortbuf[128];
	va_list aq;
	va_copy(aq, ap);
	const int len = vsnprintf(shortbuf, sizeof(shortbuf), fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	const size_t size = static_cast<size_t>(len) + 1;
	auto *p = static_cast<char *>(__kmalloc_track_caller(size, gfp, caller));
	if (!p)
		return nullptr;
	if (size <= sizeof(shortbuf))
		memcpy(p, shortbuf, size);
	else
		vsnprintf(p, size, fmt, ap);
	return p;
}

} // namespace

extern "C" char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	return format_allocated(gfp, fmt, ap, _RET_IP_);
}
EXPORT_SYMBOL(kvasprintf);

extern "C" char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = format_allocated(gfp, fmt, ap, _RET_IP_);
	va_end(ap);
	return p;
}
EXPORT_SYMBOL(kasprintf);
