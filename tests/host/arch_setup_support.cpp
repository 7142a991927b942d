// Stands in for the stack dump the kernel would print; the messages are
// captured by printk_capture.cpp.
#include "arch_setup_support.h"

#include <cstring>

extern "C" void dump_stack(void)
{
}

// What the locking and string code linked in here expect from the kernel.
extern "C" {
char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	std::memcpy(to, from, n);
	return 0;
}
}
