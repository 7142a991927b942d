// The system-call handlers, for kernel code that calls them directly with
// kernel buffers under the kernel address limit (start-up, tests). Their
// prototypes have one source, arch/x86/syscalls/syscall_prototypes.list,
// from which the build generates this header's contents.
#pragma once

#include <asm/syscalls_64.h>
