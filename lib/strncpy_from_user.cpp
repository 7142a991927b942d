// Copying a NUL-terminated string in from user memory, a word at a time.
#include <asm/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/word-at-a-time.h>

extern "C" long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count <= 0)
		return 0;
	unsigned long start = reinterpret_cast<unsigned long>(src);
	unsigned long limit = user_addr_max();
	if (start >= limit)
		return -EFAULT;
	unsigned long max = limit - start;
	if (static_cast<unsigned long>(count) < max)
		max = static_cast<unsigned long>(count);

	unsigned long done = 0;
	// Whole words while they fit, with user memory open once for all of
	// them; a word that faults leaves the rest to the byte loop, which
	// finds the exact byte.
	{
		UserAccessWindow open;
		while (max - done >= sizeof(unsigned long)) {
			unsigned long w;
			if (!user_load_in_place(&w, src + done))
				break;
			__builtin_memcpy(dst + done, &w, sizeof(w));
			if (unsigned long zero = word_zero_bytes(w))
				return static_cast<long>(done + word_first_zero(zero));
			done += sizeof(w);
		}
	}
	{
		UserAccessWindow open;
		while (done < max) {
			char c;
			if (!user_load_in_place(&c, src + done))
				return -EFAULT;
			dst[done] = c;
			if (!c)
				return static_cast<long>(done);
			done++;
		}
	}
	// No NUL: the whole count was copied, or the address limit came first.
	return done == static_cast<unsigned long>(count) ? count : -EFAULT;
}
EXPORT_SYMBOL(strncpy_from_user);
