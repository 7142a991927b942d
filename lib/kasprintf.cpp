// Formatted strings in kmalloc memory.
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>

extern "C" char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	const int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	auto *p = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap);
	return p;
}
EXPORT_SYMBOL(kvasprintf);

extern "C" char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}
EXPORT_SYMBOL(kasprintf);
