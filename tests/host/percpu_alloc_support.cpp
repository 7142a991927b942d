// Dynamic per-CPU areas for host tests, which run on one pretend processor
// whose copy of an area is the area itself: zeroed C library memory, so
// that the sanitizers see leaks and overruns.
#include <cstdlib>
#include <cstring>

extern "C" {

void *__alloc_percpu(size_t size, size_t align)
{
	if (size == 0 || size > 32768 || align > 4096 || (align & (align - 1)))
		return nullptr;
	if (align < sizeof(void *))
		align = sizeof(void *);
	size = (size + align - 1) / align * align;
	void *p = std::aligned_alloc(align, size);
	if (p)
		std::memset(p, 0, size);
	return p;
}

void free_percpu(void *ptr)
{
	std::free(ptr);
}
}
