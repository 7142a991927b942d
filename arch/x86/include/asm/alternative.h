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

// A LOCK prefix whose place goes to ".smp_locks" (an offset from the entry
// to the prefix byte): while one processor runs, the prefix is turned into
// a DS prefix, and turned back before a second one starts. Used as the
// start of an asm statement's text, just before the instruction.
#define SMP_LOCK                                                                          \
	".pushsection .smp_locks, \"a\"\n"                                                \
	".balign 4\n"                                                                     \
	".long 6719f - .\n"                                                               \
	".popsection\n"                                                                   \
	"6719:\n\tlock; "

// A feature test patched at start-up (static_cpu_has_safe): two 5-byte
// jumps, the first to the test of the feature words (`dynamic`), the
// second to the answer no (`no`); falling through both answers yes.
#define STATIC_CPU_HAS_JUMPS(dynamic, no)                                               \
	"6720:\n\t.byte 0xe9\n\t.long " dynamic " - 6721f\n"                              \
	"6721:\n\t.byte 0xe9\n\t.long " no " - 6722f\n"                                   \
	"6722:\n"
// Their records, right after them: the always-present feature turns the
// first jump into NOPs once the code is patched, the tested feature the
// second; until then every answer comes from the feature words. `feature`
// and `always` are the operand texts of the feature numbers.
#define STATIC_CPU_HAS_RECORDS(feature, always)                                         \
	".pushsection .altinstructions, \"a\"\n"                                           \
	" .long 6720b - .\n"                                                              \
	" .long 6723f - .\n"                                                              \
	" .word " always "\n"                                                             \
	" .byte 6721b - 6720b\n"                                                          \
	" .byte 0\n"                                                                      \
	" .long 6721b - .\n"                                                              \
	" .long 6723f - .\n"                                                              \
	" .word " feature "\n"                                                            \
	" .byte 6722b - 6721b\n"                                                          \
	" .byte 0\n"                                                                      \
	".popsection\n"                                                                   \
	".pushsection .altinstr_replacement, \"ax\"\n"                                    \
	"6723:\n"                                                                         \
	".popsection\n"

extern "C" {
extern const unsigned char *const *ideal_nops;
extern struct mutex text_mutex;
extern int debug_alternative;
// "noreplace-smp": the LOCK prefixes are never switched off.
extern int noreplace_smp;
// The recorded LOCK prefixes are switched off now.
extern bool uniproc_patched;

void arch_init_ideal_nops(void);
void add_nops(void *insns, unsigned int len);
void alternative_instructions(void);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void apply_paravirt(struct paravirt_patch_site *start, struct paravirt_patch_site *end);
void alternatives_smp_module_add(struct module *mod, const char *name, const s32 *locks,
				 const s32 *locks_end, void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
void free_smp_locks(void);
int alternatives_text_reserved(void *start, void *end);
void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
void do_sync_core(void *info);
int poke_int3_handler(struct pt_regs *regs);
}
