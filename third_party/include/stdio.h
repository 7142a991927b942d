/*
 * Nothing from stdio is available to the third-party libraries built into
 * the kernel; this header only satisfies their includes.
 */
#ifndef VARNO_THIRD_PARTY_STDIO_H
#define VARNO_THIRD_PARTY_STDIO_H
#include <stddef.h>
#endif
