// Services the kernel code under test expects from its surroundings, as
// weak host stand-ins: a test or a kernel file compiled in may define the
// real thing.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

extern "C" {
unsigned long host_irq_flags = 0x200;

__attribute__((weak)) void host_outb(std::uint8_t, std::uint16_t) {}
__attribute__((weak)) void host_outw(std::uint16_t, std::uint16_t) {}
__attribute__((weak)) void host_outl(std::uint32_t, std::uint16_t) {}
__attribute__((weak)) std::uint8_t host_inb(std::uint16_t) { return 0xff; }
__attribute__((weak)) std::uint16_t host_inw(std::uint16_t) { return 0xffff; }
__attribute__((weak)) std::uint32_t host_inl(std::uint16_t) { return 0xffffffff; }

// Kernel messages from code under test go nowhere unless a test captures them.
__attribute__((weak)) int printk(const char *, ...) { return 0; }
__attribute__((weak)) int vprintk(const char *, va_list) { return 0; }

// Warnings from code under test are reported and the test goes on, as the
// kernel would.
__attribute__((weak)) void warn_slowpath_null(const char *file, int line)
{
	std::fprintf(stderr, "kernel warning in host test at %s:%d\n", file, line);
}
__attribute__((weak)) void warn_slowpath_fmt(const char *file, int line, const char *, ...)
{
	warn_slowpath_null(file, line);
}
__attribute__((weak)) void warn_slowpath_fmt_taint(const char *file, int line, unsigned, const char *, ...)
{
	warn_slowpath_null(file, line);
}

__attribute__((weak, noreturn)) void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "kernel panic in host test: ");
	std::vfprintf(stderr, fmt, ap);
	va_end(ap);
	std::abort();
}

// Kernel allocations come from the C library's heap, so that the sanitizers
// see leaks and overruns in the code under test. GFP_ZERO is 0x8000.
__attribute__((weak)) void *__kmalloc(std::size_t size, unsigned int flags)
{
	void *p = std::malloc(size ? size : 1);
	if (p && (flags & 0x8000))
		std::memset(p, 0, size);
	return p;
}
__attribute__((weak)) void *__kmalloc_node(std::size_t size, unsigned int flags, int)
{
	return __kmalloc(size, flags);
}
__attribute__((weak)) void kfree(const void *p)
{
	std::free(const_cast<void *>(p));
}
__attribute__((weak)) std::size_t ksize(const void *p)
{
	return p ? malloc_usable_size(const_cast<void *>(p)) : 0;
}
}
