// The x86 instruction decoder on tables of instruction bytes: the length
// and the size of every part, for common instructions of both modes and for
// the prefix, VEX and read-limit edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include <asm/insn.h>

namespace {

constexpr int MODE32 = 0, MODE64 = 1;

// The bytes sit at the start of a 32-byte buffer, so the decoder's own
// 16-byte limit, not the buffer's end, is what stops a long instruction.
struct decoded {
	unsigned char buf[32];
	struct insn insn;

	decoded(std::initializer_list<unsigned char> bytes, int mode)
	{
		memset(buf, 0, sizeof(buf));
		size_t i = 0;
		for (unsigned char b : bytes)
			buf[i++] = b;
		insn_init(&insn, buf, mode);
		insn_get_length(&insn);
	}
};

// nbytes of prefixes, REX, VEX, opcode, ModRM, SIB, displacement,
// immediate1 and immediate2, in that order.
struct parts {
	int pfx, rex, vex, op, modrm, sib, disp, imm1, imm2;
};

struct length_case {
	const char *what;
	int mode;
	std::initializer_list<unsigned char> bytes;
	int length;
	parts p;
};

const length_case length_cases[] = {
	{"nop", MODE64, {0x90}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
	{"push rbp", MODE64, {0x55}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
	{"pop r12", MODE64, {0x41, 0x5c}, 2, {0, 1, 0, 1, 0, 0, 0, 0, 0}},
	{"mov rbp,rsp", MODE64, {0x48, 0x89, 0xe5}, 3, {0, 1, 0, 1, 1, 0, 0, 0, 0}},
	{"lea rax,[rip+0x10]", MODE64, {0x48, 0x8d, 0x05, 0x10, 0, 0, 0}, 7, {0, 1, 0, 1, 1, 0, 4, 0, 0}},
	{"mov eax,[rsp+8]", MODE64, {0x8b, 0x44, 0x24, 0x08}, 4, {0, 0, 0, 1, 1, 1, 1, 0, 0}},
	{"mov eax,[disp32] via SIB base 101", MODE64, {0x8b, 0x04, 0x25, 0x78, 0x56, 0x34, 0x12}, 7,
	 {0, 0, 0, 1, 1, 1, 4, 0, 0}},
	{"mov eax,[rbp+rcx*4+0] SIB base 101 mod 01", MODE64, {0x8b, 0x44, 0x8d, 0x00}, 4, {0, 0, 0, 1, 1, 1, 1, 0, 0}},
	{"mov eax,[r13+0]", MODE64, {0x41, 0x8b, 0x45, 0x00}, 4, {0, 1, 0, 1, 1, 0, 1, 0, 0}},
	{"mov eax,[rax+disp32]", MODE64, {0x8b, 0x80, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 4, 0, 0}},
	{"call rel32", MODE64, {0xe8, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"jmp rel8", MODE64, {0xeb, 0xfe}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
	{"jmp rel32", MODE64, {0xe9, 0, 1, 0, 0}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"je rel8", MODE64, {0x74, 0x05}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
	{"je rel32", MODE64, {0x0f, 0x84, 0, 1, 0, 0}, 6, {0, 0, 0, 2, 0, 0, 0, 4, 0}},
	{"loop rel8", MODE64, {0xe2, 0xf0}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
	{"ret", MODE64, {0xc3}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
	{"ret imm16", MODE64, {0xc2, 0x08, 0x00}, 3, {0, 0, 0, 1, 0, 0, 0, 2, 0}},
	{"enter 16,1", MODE64, {0xc8, 0x10, 0x00, 0x01}, 4, {0, 0, 0, 1, 0, 0, 0, 2, 1}},
	{"iretq", MODE64, {0x48, 0xcf}, 2, {0, 1, 0, 1, 0, 0, 0, 0, 0}},
	{"push imm32", MODE64, {0x68, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"push imm16", MODE64, {0x66, 0x68, 1, 2}, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}},
	{"push imm8", MODE64, {0x6a, 0x01}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
	{"mov eax,imm32", MODE64, {0xb8, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"mov ax,imm16", MODE64, {0x66, 0xb8, 1, 2}, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}},
	{"mov rax,imm64", MODE64, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, {0, 1, 0, 1, 0, 0, 0, 4, 4}},
	{"mov eax,moffs64", MODE64, {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, {0, 0, 0, 1, 0, 0, 0, 4, 4}},
	{"mov eax,moffs32 with 67", MODE64, {0x67, 0xa1, 1, 2, 3, 4}, 6, {1, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"mov eax,moffs32 in 32-bit mode", MODE32, {0xa1, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"mov dword [rax],imm32", MODE64, {0xc7, 0x00, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 0, 4, 0}},
	{"mov word [rax],imm16", MODE64, {0x66, 0xc7, 0x00, 1, 2}, 5, {1, 0, 0, 1, 1, 0, 0, 2, 0}},
	{"mov rax,simm32", MODE64, {0x48, 0xc7, 0xc0, 1, 2, 3, 4}, 7, {0, 1, 0, 1, 1, 0, 0, 4, 0}},
	{"mov byte [rdi],imm8", MODE64, {0xc6, 0x07, 0x01}, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}},
	{"test byte [rax],1 (F6 /0)", MODE64, {0xf6, 0x00, 0x01}, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}},
	{"neg byte al (F6 /3)", MODE64, {0xf6, 0xd8}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"test eax,imm32 (F7 /0)", MODE64, {0xf7, 0xc0, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 0, 4, 0}},
	{"test ax,imm16 (F7 /0)", MODE64, {0x66, 0xf7, 0xc0, 1, 2}, 5, {1, 0, 0, 1, 1, 0, 0, 2, 0}},
	{"not eax (F7 /2)", MODE64, {0xf7, 0xd0}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"add rsp,8", MODE64, {0x48, 0x83, 0xc4, 0x08}, 4, {0, 1, 0, 1, 1, 0, 0, 1, 0}},
	{"add eax,imm32 (81)", MODE64, {0x81, 0xc0, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 0, 4, 0}},
	{"add eax,imm32 (05)", MODE64, {0x05, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
	{"cmp byte [rdi],0", MODE64, {0x80, 0x3f, 0x00}, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}},
	{"call rax", MODE64, {0xff, 0xd0}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"jmp [rip+disp32]", MODE64, {0xff, 0x25, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 4, 0, 0}},
	{"pop qword [rax] (8F /0)", MODE64, {0x8f, 0x00}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"shl eax,3", MODE64, {0xc1, 0xe0, 0x03}, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}},
	{"shl eax,1", MODE64, {0xd1, 0xe0}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"imul eax,ecx,10", MODE64, {0x6b, 0xc1, 0x0a}, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}},
	{"imul eax,ecx,imm32", MODE64, {0x69, 0xc1, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 0, 4, 0}},
	{"int3", MODE64, {0xcc}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
	{"int 0x80", MODE64, {0xcd, 0x80}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}},
	{"fld qword [rax]", MODE64, {0xdd, 0x00}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"syscall", MODE64, {0x0f, 0x05}, 2, {0, 0, 0, 2, 0, 0, 0, 0, 0}},
	{"ud2", MODE64, {0x0f, 0x0b}, 2, {0, 0, 0, 2, 0, 0, 0, 0, 0}},
	{"movzx eax,byte [rdi]", MODE64, {0x0f, 0xb6, 0x07}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"bt eax,5 (0F BA /4)", MODE64, {0x0f, 0xba, 0xe0, 0x05}, 4, {0, 0, 0, 2, 1, 0, 0, 1, 0}},
	{"shld eax,ecx,4", MODE64, {0x0f, 0xa4, 0xc8, 0x04}, 4, {0, 0, 0, 2, 1, 0, 0, 1, 0}},
	{"lock cmpxchg [rdi],esi", MODE64, {0xf0, 0x0f, 0xb1, 0x37}, 4, {1, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"rep movsb", MODE64, {0xf3, 0xa4}, 2, {1, 0, 0, 1, 0, 0, 0, 0, 0}},
	{"mov rax,gs:[0x28]", MODE64, {0x65, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0}, 9, {1, 1, 0, 1, 1, 1, 4, 0, 0}},
	{"lgdt [rax] (0F 01 /2)", MODE64, {0x0f, 0x01, 0x10}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"swapgs (0F 01 F8)", MODE64, {0x0f, 0x01, 0xf8}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"rdrand eax (0F C7 /6)", MODE64, {0x0f, 0xc7, 0xf0}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"clflush [rax] (0F AE /7)", MODE64, {0x0f, 0xae, 0x38}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"rdfsbase rax", MODE64, {0xf3, 0x48, 0x0f, 0xae, 0xc0}, 5, {1, 1, 0, 2, 1, 0, 0, 0, 0}},
	{"nopw cs:[rax+rax+0]", MODE64, {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0, 0, 0, 0}, 10, {2, 0, 0, 2, 1, 1, 4, 0, 0}},
	{"endbr64", MODE64, {0xf3, 0x0f, 0x1e, 0xfa}, 4, {1, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"popcnt eax,ecx", MODE64, {0xf3, 0x0f, 0xb8, 0xc1}, 4, {1, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"tzcnt eax,ecx", MODE64, {0xf3, 0x0f, 0xbc, 0xc1}, 4, {1, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"crc32 eax,ecx", MODE64, {0xf2, 0x0f, 0x38, 0xf1, 0xc1}, 5, {1, 0, 0, 3, 1, 0, 0, 0, 0}},
	{"movbe eax,[rdi]", MODE64, {0x0f, 0x38, 0xf0, 0x07}, 4, {0, 0, 0, 3, 1, 0, 0, 0, 0}},
	{"invpcid rax,[rdi]", MODE64, {0x66, 0x0f, 0x38, 0x82, 0x07}, 5, {1, 0, 0, 3, 1, 0, 0, 0, 0}},
	{"movdiri [rdi],eax", MODE64, {0x0f, 0x38, 0xf9, 0x07}, 4, {0, 0, 0, 3, 1, 0, 0, 0, 0}},
	{"adox eax,ecx", MODE64, {0xf3, 0x0f, 0x38, 0xf6, 0xc1}, 5, {1, 0, 0, 3, 1, 0, 0, 0, 0}},
	{"ud0 eax,[rcx]", MODE64, {0x0f, 0xff, 0x01}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"xbegin rel32 (C7 F8)", MODE64, {0xc7, 0xf8, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 0, 4, 0}},
	{"cmpxchg16b [rdi]", MODE64, {0x48, 0x0f, 0xc7, 0x0f}, 4, {0, 1, 0, 2, 1, 0, 0, 0, 0}},
	{"xgetbv (0F 01 D0)", MODE64, {0x0f, 0x01, 0xd0}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"prefetchw [rax] (0F 0D /1)", MODE64, {0x0f, 0x0d, 0x08}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"3DNow! pfadd with its suffix", MODE64, {0x0f, 0x0f, 0xc1, 0x9e}, 4, {0, 0, 0, 2, 1, 0, 0, 1, 0}},
	// SSE.
	{"movaps xmm0,[rax]", MODE64, {0x0f, 0x28, 0x00}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"movdqa xmm0,xmm1", MODE64, {0x66, 0x0f, 0x6f, 0xc1}, 4, {1, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"movdqu xmm0,[rdi]", MODE64, {0xf3, 0x0f, 0x6f, 0x07}, 4, {1, 0, 0, 2, 1, 0, 0, 0, 0}},
	{"movq xmm0,rax", MODE64, {0x66, 0x48, 0x0f, 0x6e, 0xc0}, 5, {1, 1, 0, 2, 1, 0, 0, 0, 0}},
	{"pshufd xmm0,xmm1,0x1b", MODE64, {0x66, 0x0f, 0x70, 0xc1, 0x1b}, 5, {1, 0, 0, 2, 1, 0, 0, 1, 0}},
	{"psrldq xmm0,8 (66 0F 73 /3)", MODE64, {0x66, 0x0f, 0x73, 0xd8, 0x08}, 5, {1, 0, 0, 2, 1, 0, 0, 1, 0}},
	{"psrlq mm0,8 (0F 73 /2)", MODE64, {0x0f, 0x73, 0xd0, 0x08}, 4, {0, 0, 0, 2, 1, 0, 0, 1, 0}},
	{"cmpps xmm0,xmm1,1", MODE64, {0x0f, 0xc2, 0xc1, 0x01}, 4, {0, 0, 0, 2, 1, 0, 0, 1, 0}},
	{"pmovzxbw xmm0,xmm1", MODE64, {0x66, 0x0f, 0x38, 0x30, 0xc1}, 5, {1, 0, 0, 3, 1, 0, 0, 0, 0}},
	{"pinsrd xmm0,eax,1", MODE64, {0x66, 0x0f, 0x3a, 0x22, 0xc0, 0x01}, 6, {1, 0, 0, 3, 1, 0, 0, 1, 0}},
	{"palignr mm0,mm1,8", MODE64, {0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 5, {0, 0, 0, 3, 1, 0, 0, 1, 0}},
	{"extrq xmm0,4,8", MODE64, {0x66, 0x0f, 0x78, 0xc0, 0x04, 0x08}, 6, {1, 0, 0, 2, 1, 0, 0, 1, 1}},
	// AVX.
	{"vmovdqu ymm0,[rdi]", MODE64, {0xc5, 0xfe, 0x6f, 0x07}, 4, {0, 0, 2, 1, 1, 0, 0, 0, 0}},
	{"vpxor ymm0,ymm0,ymm0", MODE64, {0xc5, 0xfd, 0xef, 0xc0}, 4, {0, 0, 2, 1, 1, 0, 0, 0, 0}},
	{"vzeroupper", MODE64, {0xc5, 0xf8, 0x77}, 3, {0, 0, 2, 1, 0, 0, 0, 0, 0}},
	{"vpsrldq ymm0,ymm1,8", MODE64, {0xc5, 0xfd, 0x73, 0xd9, 0x08}, 5, {0, 0, 2, 1, 1, 0, 0, 1, 0}},
	{"vldmxcsr [rax]", MODE64, {0xc5, 0xf8, 0xae, 0x10}, 4, {0, 0, 2, 1, 1, 0, 0, 0, 0}},
	{"vpbroadcastb ymm0,xmm0", MODE64, {0xc4, 0xe2, 0x7d, 0x78, 0xc0}, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}},
	{"vfmadd231ps xmm0,xmm1,[rax+8]", MODE64, {0xc4, 0xe2, 0x71, 0xb8, 0x40, 0x08}, 6, {0, 0, 3, 1, 1, 0, 1, 0, 0}},
	{"andn eax,ecx,edx", MODE64, {0xc4, 0xe2, 0x70, 0xf2, 0xc2}, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}},
	{"blsr eax,ecx", MODE64, {0xc4, 0xe2, 0x78, 0xf3, 0xc9}, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}},
	{"shlx eax,ecx,edx", MODE64, {0xc4, 0xe2, 0x69, 0xf7, 0xc1}, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}},
	{"vpermq ymm0,ymm1,0x1b", MODE64, {0xc4, 0xe3, 0xfd, 0x00, 0xc1, 0x1b}, 6, {0, 0, 3, 1, 1, 0, 0, 1, 0}},
	{"rorx eax,ecx,5", MODE64, {0xc4, 0xe3, 0x7b, 0xf0, 0xc1, 0x05}, 6, {0, 0, 3, 1, 1, 0, 0, 1, 0}},
	// 32-bit mode.
	{"inc eax (not REX)", MODE32, {0x40}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}},
	{"REX then nop", MODE64, {0x40, 0x90}, 2, {0, 1, 0, 1, 0, 0, 0, 0, 0}},
	{"call far ptr16:32", MODE32, {0x9a, 1, 2, 3, 4, 5, 6}, 7, {0, 0, 0, 1, 0, 0, 0, 4, 2}},
	{"call far ptr16:16", MODE32, {0x66, 0x9a, 1, 2, 5, 6}, 6, {1, 0, 0, 1, 0, 0, 0, 2, 2}},
	{"jmp far ptr16:32", MODE32, {0xea, 1, 2, 3, 4, 5, 6}, 7, {0, 0, 0, 1, 0, 0, 0, 4, 2}},
	{"mov eax,[bp+0x10] (16-bit)", MODE32, {0x67, 0x8b, 0x46, 0x10}, 4, {1, 0, 0, 1, 1, 0, 1, 0, 0}},
	{"mov eax,[disp16] (16-bit)", MODE32, {0x67, 0x8b, 0x06, 0x34, 0x12}, 5, {1, 0, 0, 1, 1, 0, 2, 0, 0}},
	{"mov eax,[bx+disp16] (16-bit)", MODE32, {0x67, 0x8b, 0x87, 0x34, 0x12}, 5, {1, 0, 0, 1, 1, 0, 2, 0, 0}},
	{"mov eax,[si] (16-bit, no SIB)", MODE32, {0x67, 0x8b, 0x04}, 3, {1, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"mov ax,moffs16 (16-bit)", MODE32, {0x67, 0x66, 0xa1, 0x34, 0x12}, 5, {2, 0, 0, 1, 0, 0, 0, 2, 0}},
	{"les eax,[esi]", MODE32, {0xc4, 0x06}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}},
	{"lds eax,[esi+8]", MODE32, {0xc5, 0x46, 0x08}, 3, {0, 0, 0, 1, 1, 0, 1, 0, 0}},
	{"vzeroupper in 32-bit mode", MODE32, {0xc5, 0xf8, 0x77}, 3, {0, 0, 2, 1, 0, 0, 0, 0, 0}},
	{"push imm32 in 32-bit mode", MODE32, {0x68, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}},
};

TEST(InsnDecoder, LengthsAndPartsOfCommonInstructions)
{
	for (const length_case &c : length_cases) {
		decoded d(c.bytes, c.mode);
		const struct insn &in = d.insn;
		SCOPED_TRACE(c.what);
		ASSERT_EQ(size_t(c.length), c.bytes.size()) << "table entry";
		EXPECT_EQ(in.length, c.length);
		EXPECT_EQ(in.prefixes.nbytes, c.p.pfx);
		EXPECT_EQ(in.rex_prefix.nbytes, c.p.rex);
		EXPECT_EQ(in.vex_prefix.nbytes, c.p.vex);
		EXPECT_EQ(in.opcode.nbytes, c.p.op);
		EXPECT_EQ(in.modrm.nbytes, c.p.modrm);
		EXPECT_EQ(in.sib.nbytes, c.p.sib);
		EXPECT_EQ(in.displacement.nbytes, c.p.disp);
		EXPECT_EQ(in.immediate1.nbytes, c.p.imm1);
		EXPECT_EQ(in.immediate2.nbytes, c.p.imm2);
		EXPECT_TRUE(in.prefixes.got && in.rex_prefix.got && in.vex_prefix.got && in.opcode.got &&
			    in.modrm.got && in.sib.got && in.displacement.got && in.immediate.got &&
			    in.immediate2.got);
	}
}

TEST(InsnDecoder, ValuesAreSignExtendedAndSplitIntoHalves)
{
	decoded imm64({0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, MODE64);
	EXPECT_EQ(u32(imm64.insn.immediate1.value), 0x55667788u);
	EXPECT_EQ(u32(imm64.insn.immediate2.value), 0x11223344u);
	EXPECT_EQ(imm64.insn.opnd_bytes, 8);

	decoded moffs({0xa1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, MODE64);
	EXPECT_EQ(u32(moffs.insn.moffset1.value), 0x55667788u);
	EXPECT_EQ(u32(moffs.insn.moffset2.value), 0x11223344u);
	EXPECT_TRUE(moffs.insn.moffset1.got && moffs.insn.moffset2.got);

	decoded jmp8({0xeb, 0xfe}, MODE64);
	EXPECT_EQ(jmp8.insn.immediate.value, -2);
	decoded disp8({0x8b, 0x45, 0xf8}, MODE64);
	EXPECT_EQ(disp8.insn.displacement.value, -8);
	decoded disp16({0x67, 0x8b, 0x06, 0xfe, 0xff}, MODE32);
	EXPECT_EQ(disp16.insn.displacement.value, -2);
	decoded disp32({0x8b, 0x80, 0x00, 0x00, 0x00, 0x80}, MODE64);
	EXPECT_EQ(disp32.insn.displacement.value, INT32_MIN);
	decoded ret({0xc2, 0x08, 0x00}, MODE64);
	EXPECT_EQ(ret.insn.immediate.value, 8);
	decoded enter({0xc8, 0x10, 0x00, 0x01}, MODE64);
	EXPECT_EQ(enter.insn.immediate1.value, 16);
	EXPECT_EQ(enter.insn.immediate2.value, 1);
	decoded far({0x9a, 0x78, 0x56, 0x34, 0x12, 0x08, 0x00}, MODE32);
	EXPECT_EQ(far.insn.immediate1.value, 0x12345678);
	EXPECT_EQ(far.insn.immediate2.value, 8);
}

TEST(InsnDecoder, OperandAndAddressSizes)
{
	struct {
		const char *what;
		int mode;
		std::initializer_list<unsigned char> bytes;
		int opnd, addr;
	} cases[] = {
		{"plain 64-bit", MODE64, {0x89, 0xc0}, 4, 8},
		{"66 in 64-bit mode", MODE64, {0x66, 0x89, 0xc0}, 2, 8},
		{"67 in 64-bit mode", MODE64, {0x67, 0x89, 0x00}, 4, 4},
		{"REX.W", MODE64, {0x48, 0x89, 0xc0}, 8, 8},
		{"66 then REX.W", MODE64, {0x66, 0x48, 0x89, 0xc0}, 8, 8},
		{"push forces 64 bits", MODE64, {0x50}, 8, 8},
		{"call through register forces 64 bits", MODE64, {0xff, 0xd0}, 8, 8},
		{"inc through register does not", MODE64, {0xff, 0xc0}, 4, 8},
		{"push in 32-bit mode", MODE32, {0x50}, 4, 4},
		{"67 in 32-bit mode", MODE32, {0x67, 0x89, 0x00}, 4, 2},
		{"VEX.W", MODE64, {0xc4, 0xe3, 0xfd, 0x00, 0xc1, 0x1b}, 8, 8},
		{"VEX.W ignored in 32-bit mode", MODE32, {0xc4, 0xe3, 0xfd, 0x00, 0xc1, 0x1b}, 4, 4},
		{"repeated 66 flips once", MODE64, {0x66, 0x66, 0x89, 0xc0}, 2, 8},
	};
	for (auto &c : cases) {
		decoded d(c.bytes, c.mode);
		SCOPED_TRACE(c.what);
		EXPECT_EQ(d.insn.length, c.bytes.size());
		EXPECT_EQ(d.insn.opnd_bytes, c.opnd);
		EXPECT_EQ(d.insn.addr_bytes, c.addr);
		EXPECT_EQ(d.insn.x86_64, c.mode);
	}
}

TEST(InsnDecoder, RipRelativeOnlyInLongMode)
{
	decoded lea({0x48, 0x8d, 0x05, 0x10, 0, 0, 0}, MODE64);
	EXPECT_EQ(insn_rip_relative(&lea.insn), 1);
	decoded abs32({0x8b, 0x05, 1, 2, 3, 4}, MODE32);
	EXPECT_EQ(insn_rip_relative(&abs32.insn), 0);
	decoded sib({0x8b, 0x04, 0x25, 1, 2, 3, 4}, MODE64);
	EXPECT_EQ(insn_rip_relative(&sib.insn), 0);
	decoded reg({0x89, 0xc5}, MODE64);
	EXPECT_EQ(insn_rip_relative(&reg.insn), 0);
	decoded none({0x90}, MODE64);
	EXPECT_EQ(insn_rip_relative(&none.insn), 0);
	// Asked first, before any other part: decodes up to the ModRM itself.
	unsigned char jmp[] = {0xff, 0x25, 0, 0, 0, 0};
	struct insn in;
	insn_init(&in, jmp, 1);
	EXPECT_EQ(insn_rip_relative(&in), 1);
	EXPECT_TRUE(in.modrm.got);
	EXPECT_FALSE(in.displacement.got);
}

TEST(InsnDecoder, FifthDistinctPrefixIsTakenAsTheOpcode)
{
	decoded d({0x2e, 0x3e, 0x26, 0x64, 0x65, 0x90}, MODE64);
	EXPECT_EQ(d.insn.prefixes.nbytes, 4);
	EXPECT_EQ(d.insn.opcode.bytes[0], 0x65);
	EXPECT_EQ(d.insn.prefixes.bytes[3], 0x64);
	EXPECT_EQ(d.insn.length, 5);
}

TEST(InsnDecoder, RepeatedPrefixesAreCountedButRecordedOnce)
{
	decoded d({0xf3, 0xf3, 0x90}, MODE64);
	EXPECT_EQ(d.insn.prefixes.nbytes, 2);
	EXPECT_EQ(d.insn.prefixes.bytes[0], 0xf3);
	EXPECT_EQ(d.insn.prefixes.bytes[1], 0);
	EXPECT_EQ(d.insn.prefixes.bytes[2], 0);
	EXPECT_EQ(d.insn.prefixes.bytes[3], 0xf3);
	EXPECT_EQ(d.insn.opcode.bytes[0], 0x90);
	EXPECT_EQ(d.insn.length, 3);
}

TEST(InsnDecoder, LastPrefixSelectsTheVariant)
{
	// movsd (F2) against movupd (66) for 0F 10; movdq2q (F2, no VEX form)
	// against movq (66, with one) for 0F D6.
	struct {
		std::initializer_list<unsigned char> bytes;
		int lpfx;
		unsigned char last;
	} cases[] = {
		{{0x66, 0xf2, 0x0f, 0x10, 0xc1}, 3, 0xf2},
		{{0xf2, 0x66, 0x0f, 0x10, 0xc1}, 1, 0x66},
		{{0x66, 0xf2, 0x0f, 0xd6, 0xc1}, 3, 0xf2},
		{{0xf2, 0x66, 0x0f, 0xd6, 0xc1}, 1, 0x66},
	};
	for (auto &c : cases) {
		decoded d(c.bytes, MODE64);
		unsigned char op = d.insn.opcode.bytes[1];
		SCOPED_TRACE(op);
		EXPECT_EQ(d.insn.prefixes.bytes[3], c.last);
		EXPECT_EQ(inat_get_last_prefix_id(d.insn.prefixes.bytes[3]), c.lpfx);
		EXPECT_EQ(d.insn.attr, inat_escape_tables[1][c.lpfx][op]);
		EXPECT_EQ(d.insn.length, 5);
	}
	decoded f2({0x66, 0xf2, 0x0f, 0xd6, 0xc1}, MODE64);
	decoded o66({0xf2, 0x66, 0x0f, 0xd6, 0xc1}, MODE64);
	EXPECT_FALSE(inat_accept_vex(f2.insn.attr));
	EXPECT_TRUE(inat_accept_vex(o66.insn.attr));
}

TEST(InsnDecoder, FourPrefixesWithTheLastRepeatedAreRewritten)
{
	decoded d({0x66, 0x2e, 0x3e, 0xf3, 0x66, 0x90}, MODE64);
	const insn_field &p = d.insn.prefixes;
	EXPECT_EQ(p.nbytes, 5);
	EXPECT_EQ(p.bytes[0], 0xf3);
	EXPECT_EQ(p.bytes[1], 0x2e);
	EXPECT_EQ(p.bytes[2], 0x3e);
	EXPECT_EQ(p.bytes[3], 0x66);
	EXPECT_EQ(d.insn.opnd_bytes, 2);
	EXPECT_EQ(d.insn.length, 6);
}

TEST(InsnDecoder, RewrittenLastPrefixSelectsTheVariant)
{
	decoded d({0x66, 0x2e, 0x3e, 0xf3, 0x66, 0x0f, 0x2a, 0xc1}, MODE64);
	EXPECT_EQ(d.insn.prefixes.bytes[3], 0x66);
	EXPECT_EQ(d.insn.attr, inat_escape_tables[1][1][0x2a]); // cvtpi2pd, not cvtsi2ss
	EXPECT_NE(d.insn.attr, inat_escape_tables[1][2][0x2a]);
	EXPECT_EQ(d.insn.length, 8);
}

TEST(InsnDecoder, EachGetterDecodesOnlyUpToItsPart)
{
	const unsigned char bytes[] = {0x48, 0x8b, 0x44, 0x24, 0x08, 0x90};
	struct insn in;
	insn_init(&in, bytes, 1);
	EXPECT_EQ(in.opnd_bytes, 4);
	EXPECT_EQ(in.addr_bytes, 8);
	EXPECT_EQ(in.kaddr, bytes);
	EXPECT_EQ(in.next_byte, bytes);

	insn_get_opcode(&in);
	EXPECT_TRUE(in.prefixes.got && in.rex_prefix.got && in.vex_prefix.got && in.opcode.got);
	EXPECT_FALSE(in.modrm.got);
	EXPECT_EQ(in.next_byte, bytes + 2);
	EXPECT_EQ(in.opnd_bytes, 8);

	insn_get_displacement(&in);
	EXPECT_TRUE(in.modrm.got && in.sib.got && in.displacement.got);
	EXPECT_FALSE(in.immediate.got);
	EXPECT_EQ(in.length, 0);
	EXPECT_EQ(in.next_byte, bytes + 5);

	// A decoded part is not decoded again.
	insn_get_modrm(&in);
	EXPECT_EQ(in.next_byte, bytes + 5);
	insn_get_length(&in);
	EXPECT_EQ(in.length, 5);
	insn_get_length(&in);
	EXPECT_EQ(in.length, 5);

	insn_init(&in, bytes, 0);
	EXPECT_EQ(in.addr_bytes, 4);
	EXPECT_EQ(in.x86_64, 0);
	EXPECT_FALSE(in.prefixes.got);
	// In 32-bit mode 48 is dec eax, an instruction of its own.
	insn_get_length(&in);
	EXPECT_EQ(in.length, 1);
	EXPECT_EQ(in.rex_prefix.nbytes, 0);
}

TEST(InsnDecoder, VexBytesInThirtyTwoBitModeAreLesAndLdsUnlessRegisterForm)
{
	decoded les({0xc4, 0x06}, MODE32);
	EXPECT_EQ(les.insn.vex_prefix.value, 0);
	EXPECT_EQ(les.insn.opcode.bytes[0], 0xc4);
	decoded vex({0xc4, 0xe2, 0x7d, 0x78, 0xc0}, MODE32);
	EXPECT_EQ(vex.insn.vex_prefix.nbytes, 3);
	EXPECT_EQ(vex.insn.opcode.bytes[0], 0x78);
	EXPECT_NE(vex.insn.attr, 0u);
	// In 64-bit mode C5 is always VEX.
	decoded vex64({0xc5, 0x46, 0x6f, 0xc1}, MODE64);
	EXPECT_EQ(vex64.insn.vex_prefix.nbytes, 2);
}

TEST(InsnDecoder, BytesPastTheReadLimitLeaveTheLengthZero)
{
	// Nine operand-size prefixes, then mov rax,imm64: 19 bytes.
	decoded d({0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8},
		  MODE64);
	EXPECT_EQ(d.insn.length, 0);
	EXPECT_FALSE(d.insn.immediate.got);
	EXPECT_TRUE(d.insn.opcode.got);
	// Sixteen prefixes: not even the opcode is within reach.
	decoded p({0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3,
		   0xf3, 0x90},
		  MODE64);
	EXPECT_EQ(p.insn.length, 0);
	EXPECT_FALSE(p.insn.prefixes.got);
	EXPECT_FALSE(p.insn.opcode.got);
	// Exactly sixteen bytes still decode.
	decoded ok({0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, MODE64);
	EXPECT_EQ(ok.insn.length, 16);
	// The read limit counts from the start, also for a part asked alone.
	decoded disp({0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x8b, 0x80, 1, 2, 3, 4},
		     MODE64);
	EXPECT_EQ(disp.insn.length, 0);
	EXPECT_TRUE(disp.insn.modrm.got);
	EXPECT_FALSE(disp.insn.displacement.got);
}

TEST(InsnDecoder, VexOnlyOpcodesNeedVexAndOthersRefuseIt)
{
	struct {
		const char *what;
		std::initializer_list<unsigned char> bytes;
		bool valid;
	} cases[] = {
		{"andn without VEX", {0x0f, 0x38, 0xf2, 0xc2}, false},
		{"blsr group without VEX", {0x0f, 0x38, 0xf3, 0xc9}, false},
		{"vpermq without VEX", {0x66, 0x0f, 0x3a, 0x00, 0xc1, 0x1b}, false},
		{"rorx without VEX", {0xf2, 0x0f, 0x3a, 0xf0, 0xc1, 0x05}, false},
		{"VEX on the MMX form of punpcklbw", {0xc5, 0xf8, 0x60, 0xc1}, false},
		{"VEX on a general-purpose opcode", {0xc5, 0xf8, 0x89, 0xc1}, false},
		{"VEX on a shift group member without a VEX form", {0xc5, 0xf9, 0x71, 0xc0, 0x08}, false},
		{"VEX in a map that does not exist", {0xc4, 0xe4, 0x7d, 0x78, 0xc0}, false},
		{"blsi with a group member that has no VEX form", {0xc4, 0xe2, 0x78, 0xf3, 0xe1}, false},
		{"VEX punpcklbw (66)", {0xc5, 0xf9, 0x60, 0xc1}, true},
		{"VEX psrlw by immediate (66)", {0xc5, 0xf9, 0x71, 0xd0, 0x08}, true},
		{"blsi", {0xc4, 0xe2, 0x78, 0xf3, 0xd9}, true},
	};
	for (auto &c : cases) {
		std::initializer_list<unsigned char> bytes = c.bytes;
		decoded d(bytes, MODE64);
		SCOPED_TRACE(c.what);
		EXPECT_EQ(d.insn.attr != 0, c.valid);
	}
}

TEST(InsnDecoder, TablesCarryTheNamedRows)
{
	EXPECT_EQ(inat_get_opcode_attribute(0x0f), inat_make_escape(1));
	const unsigned char group_rows[][2] = {{0x80, 1}, {0x83, 1}, {0x8f, 2}, {0xc0, 3}, {0xd3, 3}, {0xc6, 4},
					       {0xc7, 5}, {0xf6, 6}, {0xf7, 7}, {0xfe, 8}, {0xff, 9}};
	for (auto &r : group_rows)
		EXPECT_EQ(inat_group_id(inat_get_opcode_attribute(r[0])), r[1]) << int(r[0]);
	const unsigned char escape_groups[][2] = {{0x00, 10}, {0x01, 11}, {0x0d, 12}, {0x18, 13}, {0x71, 14},
						  {0x72, 15}, {0x73, 16}, {0xa6, 17}, {0xa7, 18}, {0xae, 19},
						  {0xb9, 20}, {0xba, 21}, {0xc7, 22}};
	for (auto &r : escape_groups)
		EXPECT_EQ(inat_group_id(inat_escape_tables[1][0][r[0]]), r[1]) << int(r[0]);
	EXPECT_EQ(inat_group_id(inat_escape_tables[2][0][0xf3]), 23);
	EXPECT_EQ(inat_escape_id(inat_escape_tables[1][0][0x38]), 2);
	EXPECT_EQ(inat_escape_id(inat_escape_tables[1][0][0x3a]), 3);
	const struct {
		unsigned char byte;
		insn_attr_t id;
	} prefixes[] = {{0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 4}, {0x2e, 5}, {0x3e, 6}, {0x26, 7},
			{0x64, 8}, {0x65, 9}, {0x36, 10}, {0x67, 11}, {0x40, 12}, {0x4f, 12}, {0xc5, 13}, {0xc4, 14}};
	for (auto &p : prefixes)
		EXPECT_EQ(inat_prefix_id(inat_get_opcode_attribute(p.byte)), p.id) << int(p.byte);
	for (int b = 0; b < 256; b++) {
		int id = inat_get_last_prefix_id(u8(b));
		EXPECT_EQ(id, b == 0x66 ? 1 : b == 0xf3 ? 2 : b == 0xf2 ? 3 : 0) << b;
	}
	// Which tables exist.
	for (int esc = 0; esc <= 3; esc++)
		for (int l = 0; l <= 3; l++)
			EXPECT_EQ(inat_escape_tables[esc][l] != nullptr, esc >= 1 && !(esc == 3 && l == 2))
				<< esc << "/" << l;
	const int with_table[] = {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 19, 22, 23};
	for (int g = 0; g < 32; g++) {
		bool expected = false;
		for (int t : with_table)
			expected |= t == g;
		EXPECT_EQ(inat_group_tables[g][0] != nullptr, expected) << g;
	}
	const int variants[][2] = {{14, 1}, {15, 1}, {16, 1}, {19, 2}, {22, 1}, {22, 2}};
	int count = 0;
	for (int g = 0; g < 32; g++)
		for (int l = 1; l <= 3; l++)
			count += inat_group_tables[g][l] != nullptr;
	EXPECT_EQ(count, 6);
	for (auto &v : variants)
		EXPECT_NE(inat_group_tables[v[0]][v[1]], nullptr) << v[0] << "/" << v[1];
	for (int m = 0; m < 32; m++)
		for (int pp = 0; pp < 4; pp++)
			EXPECT_EQ(inat_avx_tables[m][pp], m >= 1 && m <= 3 ? inat_escape_tables[m][pp] : nullptr);
	// Out-of-range look-ups give 0.
	EXPECT_EQ(inat_get_avx_attribute(0x10, 32, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 1, 4), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 0, 0), 0u);
	EXPECT_EQ(inat_get_escape_attribute(0x10, 2, inat_make_escape(3)), 0u); // no F3 0F 3A table
}

} // namespace
