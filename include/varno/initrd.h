// The initial RAM disk as the boot loader left it.
#pragma once

extern "C" {
// Virtual start and end of the RAM disk, 0 when there is none (set by the
// architecture set-up).
extern unsigned long initrd_start, initrd_end;
// Set when the RAM disk may lie below the lowest page the kernel manages.
extern int initrd_below_start_ok;
}
