// The software I/O TLB: bounce buffers for devices that cannot reach all
// of memory.
#pragma once

extern "C" {
// Bytes of the bounce-buffer pool: the configured slab count times 2 KiB,
// or the 64 MiB default.
unsigned long swiotlb_size_or_default(void);
}
