// Binary search of a sorted array.
#include <varno/bsearch.h>
#include <varno/export.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
			 int (*cmp)(const void *key, const void *elt))
{
	size_t start = 0, end = num;
	while (start < end) {
		size_t mid = start + (end - start) / 2;
		const char *elt = static_cast<const char *>(base) + mid * size;
		int result = cmp(key, elt);
		if (result < 0)
			end = mid;
		else if (result > 0)
			start = mid + 1;
		else
			return const_cast<char *>(elt);
	}
	return nullptr;
}
EXPORT_SYMBOL(bsearch);
