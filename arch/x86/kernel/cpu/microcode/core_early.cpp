// Early microcode loading for the boot processor.
#include <varno/init.h>

extern "C" void load_ucode_bsp(void);

// No microcode updates are carried in this image or its initial RAM disk
// format yet, so there is nothing to apply this early.
extern "C" void __init load_ucode_bsp(void) {}
