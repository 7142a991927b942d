// Copying a NUL-terminated string in from user memory, a word at a time.
#include <asm/uaccess.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/word-at-a-time.h>

namespace {

// One word or one byte of user memory, loaded in place rather than through
// a copy body: false when the load faults (the fix-up skips the clearing
// of faulted). User memory must be open. The register's size gives the
// load's.
template <typename T>
__always_inline bool load_user(T *out, const char __user *src)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 8);
	int faulted = 1;
	T v;
	asm volatile("1:	mov (%[src]), %[v]\n"
		     "	xorl %[faulted], %[faulted]\n"
		     "2:\n"
		     EX_TABLE_ENTRY(1b, 2b)
		     : [faulted] "+r"(faulted), [v] "=q"(v)
		     : [src] "r"(src)
		     : "memory");
	*out = v;
	return !faulted;
}

} // namespace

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
			if (!load_user(&w, src + done))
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
			if (!load_user(&c, src + done))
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
