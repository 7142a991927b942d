// Run-time code patching: alternative instructions chosen by CPU feature,
// the preferred NOPs, and the rewriting of live code.
#pragma once

#include <varno/types.h>

struct module;
struct pt_regs;
struct paravirt_patch_site;
struct mutex;

// One record of ".altinstructions" (image and modules): the site and its
// replacement, each relative to its own field.
struct alt_instr {
	s32 instr_offset;
	s32 repl_offset;
	u16 cpuid;
	u8 instrlen;
	u8 replacementlen;
} __attribute__((packed));
static_assert(sizeof(struct alt_instr) == 12);
static_assert(__builtin_offsetof(struct alt_instr, repl_offset) == 4);
static_assert(__builtin_offsetof(struct alt_instr, cpuid) == 8);
static_assert(__builtin_offsetof(struct alt_instr, instrlen) == 10);
static_assert(__builtin_offsetof(struct alt_instr, replacementlen) == 11);

// Index of the 5-byte NOP that is one instruction, in the NOP tables.
inline constexpr unsigned int NOP_ATOMIC5 = 9;
inline constexpr unsigned int ASM_NOP_MAX = 8;

// The default code at a site and its replacement, which may not be longer
// (the rest of the site is filled with NOPs when it is shorter); the record
// goes to ".altinstructions". Used as the text of an asm statement;
// `feature` is the operand text that names the feature number.
#define ALTERNATIVE(oldinstr, newinstr, feature)                                          \
	"661:\n\t" oldinstr "\n662:\n"                                                    \
	".pushsection .altinstructions, \"a\"\n"                                          \
	" .long 661b - .\n"                                                               \
	" .long 663f - .\n"                                                               \
	" .word " feature "\n"                                                            \
	" .byte 662b - 661b\n"                                                            \
	" .byte 664f - 663f\n"                                                            \
	".popsection\n"                                                                   \
	".pushsection .altinstr_replacement, \"ax\"\n"                                    \
	"663:\n\t" newinstr "\n664:\n"                                                    \
	".popsection\n"

extern "C" {
extern const unsigned char *const *ideal_nops;
extern struct mutex text_mutex;
extern int debug_alternative;

void arch_init_ideal_nops(void);
void add_nops(void *insns, unsigned int len);
void alternative_instructions(void);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end);
void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
int poke_int3_handler(struct pt_regs *regs);
}
