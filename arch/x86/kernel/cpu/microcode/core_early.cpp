// Early microcode loading for the boot processor.
#include <asm/microcode.h>
#include <varno/init.h>

// No microcode updates are carried in this image or its initial RAM disk
// format yet, so there is nothing to apply this early.
extern "C" void __init load_ucode_bsp(void) {}
