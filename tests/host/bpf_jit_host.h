// The filter compiler on the host: its code runs here as x86-64 code, in
// executable memory near the test program (calls reach it with 32-bit
// displacements, as in the kernel's module area).
#pragma once

#include "skbuff_kernel.h"

namespace jit_host {

// Prepares the checked classic program as an unattached filter with the
// compiler on; when the compiler took it, runs the compiled code on ctx
// and expects the interpreter's result. True when it ran compiled.
bool compiled_agrees(const struct sock_filter *prog, unsigned int len, const void *ctx, unsigned int interpreted);

} // namespace jit_host
