// Classic packet-filter programs: the instruction record and the checker
// that every user of such programs (sockets, secure computing) runs first.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

// One classic instruction, as user space hands it over.
struct sock_filter {
	u16 code;
	u8 jt;
	u8 jf;
	u32 k;
};
static_assert(sizeof(sock_filter) == 8 && __builtin_offsetof(sock_filter, k) == 4);

// A program as user space describes it: the count, then the instructions.
struct sock_fprog {
	unsigned short len;
	struct sock_filter __user *filter;
};
static_assert(sizeof(sock_fprog) == 16 && __builtin_offsetof(sock_fprog, filter) == 8);

constexpr unsigned int BPF_MAXINSNS = 4096;
constexpr unsigned int BPF_MEMWORDS = 16;

// Opcode fields.
constexpr u16 bpf_class(u16 code) { return code & 0x07; }
constexpr u16 BPF_LD = 0x00, BPF_LDX = 0x01, BPF_ST = 0x02, BPF_STX = 0x03, BPF_ALU = 0x04, BPF_JMP = 0x05,
	      BPF_RET = 0x06, BPF_MISC = 0x07;

extern "C" {
// 0 when the program is safe to run: valid opcodes, jumps inside the
// program, scratch words written before they are read on every path, a
// final return; -EINVAL otherwise, -ENOMEM when the check cannot run.
int sk_chk_filter(const struct sock_filter *filter, unsigned int flen);
}
