// QEMU's ISA debug-exit device, which make run and the test runners add
// (scripts/run-qemu.py and scripts/qemu-test.py read the port from this
// line): writing v to the port ends QEMU with status (v << 1) | 1. Without
// the device the write goes nowhere and the writer carries on. Shared by
// the kernel (arch_ktest_exit) and the boot shim.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t QEMU_DEBUG_EXIT_PORT = 0x501;
