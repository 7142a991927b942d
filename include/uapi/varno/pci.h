// The ioctls of a /proc/bus/pci device file: "PCI" in the top three bytes
// of the command, and a number.
#pragma once

#define PCIIOC_BASE ('P' << 24 | 'C' << 16 | 'I' << 8)
#define PCIIOC_CONTROLLER (PCIIOC_BASE | 0x00)	 // the device's PCI domain
#define PCIIOC_MMAP_IS_IO (PCIIOC_BASE | 0x01)	 // mappings map I/O space
#define PCIIOC_MMAP_IS_MEM (PCIIOC_BASE | 0x02)	 // mappings map memory space
#define PCIIOC_WRITE_COMBINE (PCIIOC_BASE | 0x03) // argument: write-combine or not
