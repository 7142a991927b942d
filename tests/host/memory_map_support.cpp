// Host stand-ins for the boot memory map and firmware map tests: message
// capture, the slab allocator's readiness and fake physical memory.
#include "memory_map_support.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kapi.h"
#include <varno/memblock.h>
#include <varno/slab.h>

std::vector<std::string> kernel_messages;
bool host_slab_available;

extern "C" {
extern unsigned char *host_phys_window;
extern unsigned long host_phys_window_size;

int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = kern_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	kernel_messages.push_back(buf);
	return n;
}

// Weak: a program that links the slab allocator itself asks it instead.
__attribute__((weak)) bool slab_is_available(void)
{
	return host_slab_available;
}
}

std::string kernel_log()
{
	std::string out;
	for (const std::string &m : kernel_messages)
		out += (m.size() >= 2 && m[0] == '\001') ? m.substr(2) : m;
	return out;
}

void host_phys_window_set(unsigned long size)
{
	std::free(host_phys_window);
	host_phys_window = nullptr;
	host_phys_window_size = 0;
	if (size) {
		host_phys_window = static_cast<unsigned char *>(std::aligned_alloc(4096, size));
		host_phys_window_size = size;
	}
}

void memblock_host_reset()
{
	// The first call sees the map as the image starts with it.
	static const struct memblock initial = memblock;

	if (memblock_memory_in_slab)
		kfree(memblock.memory.regions);
	if (memblock_reserved_in_slab)
		kfree(memblock.reserved.regions);
	memblock = initial;
	for (struct memblock_type *t : {&memblock.memory, &memblock.reserved}) {
		t->regions[0] = {0, 0, 0, MAX_NUMNODES};
		t->cnt = 1;
		t->total_size = 0;
	}
	memblock_debug = 0;
	memblock_can_resize = 0;
	memblock_memory_in_slab = 0;
	memblock_reserved_in_slab = 0;
	host_slab_available = false;
	kernel_messages.clear();
	host_phys_window_set(0);
}

// No page of the allocator tests is ever in the swap cache, and the memory
// report has no swap lines to print. Weak: a fuller stand-in of the swap
// cache may replace them.
extern "C" {
__attribute__((weak)) struct address_space *swap_address_space(unsigned long) { return nullptr; }
__attribute__((weak)) void show_swap_cache_info(void) {}
}
