// Large allocations of the code under test come from the C heap.
#include <cstdlib>

extern "C" {
void *vmalloc(unsigned long size)
{
	return std::malloc(size ? size : 1);
}
void vfree(const void *p)
{
	std::free(const_cast<void *>(p));
}
void kvfree(const void *p)
{
	std::free(const_cast<void *>(p));
}
}
