// Shared state control for the boot memory map and firmware map tests.
#pragma once

#include <string>
#include <vector>

// Kernel messages printed since the last reset, one entry per printk call,
// with the level marker (if any) in front.
extern std::vector<std::string> kernel_messages;
// All messages joined, markers removed: what the console would show.
std::string kernel_log();

// Whether slab_is_available() answers true.
extern bool host_slab_available;

// A buffer standing for physical memory [0, size); addresses outside it
// abort the test when kernel code touches them.
void host_phys_window_set(unsigned long size);

// Empties memblock (static arrays, no limit, resizing off, debugging off),
// frees arrays a test made it allocate, empties the message list and
// drops the physical window.
void memblock_host_reset();

