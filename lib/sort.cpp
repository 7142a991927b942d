// Heap sort: in place, O(n log n) in the worst case, not stable.
#include <varno/export.h>
#include <varno/sort.h>

namespace {

void u32_swap(void *a, void *b, int)
{
	u32 t = *static_cast<u32 *>(a);
	*static_cast<u32 *>(a) = *static_cast<u32 *>(b);
	*static_cast<u32 *>(b) = t;
}

void generic_swap(void *a, void *b, int size)
{
	char *x = static_cast<char *>(a), *y = static_cast<char *>(b);
	do {
		char t = *x;
		*x++ = *y;
		*y++ = t;
	} while (--size > 0);
}

} // namespace

// Counters are byte offsets of elements, as in the classic formulation:
// the children of the element at r are at 2r + size and 2r + 2 size.
extern "C" void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
		     void (*swap)(void *, void *, int size))
{
	// Offsets are held in a long so that 2r + size cannot overflow for any
	// array inside the contract.
	char *b = static_cast<char *>(base);
	long sz = static_cast<long>(size);
	long n = static_cast<long>(num * size);
	if (num < 2 || size == 0)
		return;

	if (!swap)
		swap = size == 4 ? u32_swap : generic_swap;

	// Heapify.
	for (long i = (static_cast<long>(num / 2) - 1) * sz; i >= 0; i -= sz) {
		for (long r = i, c; r * 2 + sz < n; r = c) {
			c = r * 2 + sz;
			if (c < n - sz && cmp(b + c, b + c + sz) < 0)
				c += sz;
			if (cmp(b + r, b + c) >= 0)
				break;
			swap(b + r, b + c, static_cast<int>(sz));
		}
	}

	// Sort.
	for (long i = n - sz; i > 0; i -= sz) {
		swap(b, b + i, static_cast<int>(sz));
		for (long r = 0, c; r * 2 + sz < i; r = c) {
			c = r * 2 + sz;
			if (c < i - sz && cmp(b + c, b + c + sz) < 0)
				c += sz;
			if (cmp(b + r, b + c) >= 0)
				break;
			swap(b + r, b + c, static_cast<int>(sz));
		}
	}
}
EXPORT_SYMBOL(sort);
