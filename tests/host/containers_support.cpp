// Stand-ins for the services the container and bit-set code uses.
#include "containers_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Renamed where the C library has the same names (signal sets).
#include "kapi_rename_on.h"
#include <varno/sched.h>
#include "kapi_rename_off.h"

namespace containers_host {
unsigned long user_fault_at;
int pages_allocated, pages_freed, fail_page_allocs;
int kmallocs, kfrees, fail_kmalloc_after = -1;
std::string messages;

void reset()
{
	user_fault_at = 0;
	pages_allocated = pages_freed = fail_page_allocs = 0;
	kmallocs = kfrees = 0;
	fail_kmalloc_after = -1;
	messages.clear();
}
} // namespace containers_host

using namespace containers_host;

namespace {
struct task_struct *make_test_task()
{
	static struct task_struct task;
	std::strcpy(task.comm, "containertest");
	return &task;
}

// Copies byte by byte up to the fault address; returns the bytes left.
unsigned long copy_until_fault(void *to, const void *from, unsigned long n, unsigned long user)
{
	unsigned long i = 0;
	for (; i < n; i++) {
		if (user_fault_at && user + i >= user_fault_at)
			break;
		static_cast<char *>(to)[i] = static_cast<const char *>(from)[i];
	}
	return n - i;
}
} // namespace

struct task_struct *current_task = make_test_task();

extern "C" {
// Symbols the image's linker script and the log code provide.
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};

// The address limit check stays the kernel's own (access_ok in the header);
// faults are simulated at user_fault_at.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_until_fault(to, from, n, reinterpret_cast<unsigned long>(from));
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	return copy_until_fault(to, from, n, reinterpret_cast<unsigned long>(to));
}

unsigned long __get_free_pages(unsigned int, unsigned int order)
{
	if (fail_page_allocs > 0) {
		fail_page_allocs--;
		return 0;
	}
	pages_allocated++;
	return reinterpret_cast<unsigned long>(std::aligned_alloc(4096, 4096UL << order));
}

void free_pages(unsigned long addr, unsigned int)
{
	if (!addr)
		return;
	pages_freed++;
	std::free(reinterpret_cast<void *>(addr));
}

void *__kmalloc(std::size_t size, unsigned int flags)
{
	if (fail_kmalloc_after >= 0 && fail_kmalloc_after-- == 0)
		return nullptr;
	kmallocs++;
	void *p = std::malloc(size ? size : 1);
	if (p && (flags & 0x8000))
		std::memset(p, 0, size);
	return p;
}

void kfree(const void *p)
{
	if (p)
		kfrees++;
	std::free(const_cast<void *>(p));
}

int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	messages += buf;
	return n;
}

// The attribute writers check room before putting: an overrun is a fault
// of the code under test.
[[noreturn]] void skb_panic(struct sk_buff *, unsigned int, void *, const char msg[])
{
	std::fprintf(stderr, "host test: %s\n", msg);
	std::abort();
}

int _cond_resched(void)
{
	return 0;
}
}
