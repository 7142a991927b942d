/*
 * Classic BPF programs as the kernel takes them (socket filters and
 * seccomp filters): the instruction, the program record, and the seccomp
 * filters' verdicts.
 */
#ifndef VARNO_USER_BPF_FILTER_H
#define VARNO_USER_BPF_FILTER_H

#include <stdint.h>

struct insn {
	uint16_t code;
	uint8_t jt, jf;
	uint32_t k;
};
_Static_assert(sizeof(struct insn) == 8, "a classic BPF instruction is 8 bytes");

struct prog {
	unsigned short len;
	struct insn *filter;
};
_Static_assert(sizeof(struct prog) == 2 * sizeof(void *), "the program record: a length and a pointer");

/* Ends the program with the value v. */
#define RET(v) {0x06, 0, 0, (v)}

/* A seccomp filter's verdicts (the low 16 bits carry the errno of
 * RET_ERRNO). */
#define RET_KILL 0x00000000U
#define RET_TRAP 0x00030000U
#define RET_ERRNO 0x00050000U
#define RET_TRACE 0x7ff00000U
#define RET_ALLOW 0x7fff0000U

#endif
