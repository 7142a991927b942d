// Stand-ins for programs that link the DMI scanner: the start-up brk area
// as a fixed arena (the scanner keeps its copies for good, as in the
// kernel) and an entropy pool that takes nothing.
#include <cstddef>
#include <cstdint>

extern "C" {

void *extend_brk(std::size_t size, std::size_t align)
{
	alignas(16) static unsigned char arena[64 * 1024];
	static std::size_t used;
	used = (used + align - 1) & ~(align - 1);
	if (size > sizeof(arena) - used)
		__builtin_trap();
	void *p = arena + used;
	used += size;
	return p;
}

void add_device_randomness(const void *, unsigned int)
{
}
}
