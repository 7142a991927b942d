// Personality flags that change how the kernel treats a process.
#pragma once

#define ADDR_NO_RANDOMIZE 0x0040000  // no address-space randomisation
#define ADDR_COMPAT_LAYOUT 0x0200000 // bottom-up mmap placement
#define READ_IMPLIES_EXEC 0x0400000  // readable mappings are executable
#define ADDR_LIMIT_3GB 0x8000000     // 32-bit tasks end at 3 GiB
#define STICKY_TIMEOUTS 0x4000000    // select and poll leave the timeout unchanged
