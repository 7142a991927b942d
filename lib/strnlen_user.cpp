// Measuring a NUL-terminated string in user memory, an aligned word at a
// time: no word is read of which no byte lies within the allowed range.
#include <asm/uaccess.h>
#include <varno/export.h>
#include <varno/uaccess.h>
#include <varno/word-at-a-time.h>

// The length with its NUL; above count when longer; 0 on a fault or when
// the address limit ends the string first.
extern "C" long strnlen_user(const char __user *str, long count)
{
	if (count <= 0)
		return 0;
	unsigned long start = reinterpret_cast<unsigned long>(str);
	unsigned long limit = user_addr_max();
	if (start >= limit)
		return 0;
	unsigned long max = limit - start;
	if (static_cast<unsigned long>(count) < max)
		max = static_cast<unsigned long>(count);

	unsigned long align = start & (sizeof(unsigned long) - 1);
	const char __user *base = str - align;
	max += align;
	// Each word is aligned, so it lies in one page: it loads whole or
	// faults, with user memory open once for all of them.
	UserAccessWindow open;
	unsigned long w;
	if (!user_load_in_place(&w, base))
		return 0;
	// The bytes before the string may not count as its end.
	if (align)
		w |= (1UL << (align * 8)) - 1;
	unsigned long scanned = 0;
	for (;;) {
		if (unsigned long zero = word_zero_bytes(w))
			return static_cast<long>(scanned + word_first_zero(zero) + 1 - align);
		scanned += sizeof(w);
		if (scanned >= max)
			break;
		if (!user_load_in_place(&w, base + scanned))
			return 0;
	}
	return scanned - align >= static_cast<unsigned long>(count) ? count + 1 : 0;
}
EXPORT_SYMBOL(strnlen_user);

extern "C" long strlen_user(const char __user *str)
{
	return strnlen_user(str, static_cast<long>(~0UL >> 1));
}
EXPORT_SYMBOL(strlen_user);
