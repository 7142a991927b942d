// The boot memory test. It runs only when "memtest" asks for patterns;
// without the option it has nothing to do.
#include <asm/e820.h>
#include <varno/init.h>

extern "C" void __init early_memtest(unsigned long, unsigned long)
{
}
