// Formatted strings in kmalloc memory.
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/tracepoint.h>

namespace {

// The allocation is charged to `caller`, the code that asked for the
// string, not to this library routine.
char *format_allocated(gfp_t gfp, const char *fmt, va_list ap, unsigned long caller)
{
	va_list aq;
	va_copy(aq, ap);
	const int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	auto *p = static_cast<char *>(__kmalloc_track_caller(static_cast<size_t>(len) + 1, gfp, caller));
	if (!p)
		return nullptr;
	vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap);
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
