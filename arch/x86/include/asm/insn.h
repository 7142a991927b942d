// The x86 instruction decoder: splits one x86 or x86-64 instruction held in
// memory into its parts and reports its length and attribute word. It
// executes nothing and takes no locks; each caller gives each thread its own
// record, and passes a private copy of the bytes when the text may change.
//
// Parts are decoded lazily: asking for a later part decodes every earlier
// one first. No byte at or beyond kaddr + MAX_INSN_SIZE is read; a part
// that would need one stays undecoded (its got clear, length 0), which the
// caller treats as an undecodable instruction.
#pragma once

#include <asm/inat.h>
#include <varno/types.h>

// The longest x86 instruction is 15 bytes; the decoder reads at most this
// many bytes from the start of the instruction.
inline constexpr int MAX_INSN_SIZE = 16;

struct insn_field {
	union {
		s32 value;
		u8 bytes[4];
	};
	u8 got;	   // 1 once this part has been decoded, even when absent
	u8 nbytes; // bytes of the instruction the part occupies
};

struct insn {
	insn_field prefixes; // distinct legacy prefixes; bytes[3] is the last one seen
	insn_field rex_prefix;
	insn_field vex_prefix; // non-zero value: the instruction is VEX-encoded
	insn_field opcode;
	insn_field modrm;
	insn_field sib;
	insn_field displacement;
	union {
		insn_field immediate;
		insn_field moffset1;
		insn_field immediate1;
	};
	union {
		insn_field moffset2;
		insn_field immediate2;
	};
	insn_attr_t attr; // 0: an opcode the tables reject
	u8 opnd_bytes;
	u8 addr_bytes;
	u8 length; // 0 until the whole instruction is decoded
	u8 x86_64;
	const u8 *kaddr;
	const u8 *next_byte;
};

extern "C" {
void insn_init(struct insn *insn, const void *kaddr, int x86_64);
void insn_get_prefixes(struct insn *insn);
void insn_get_opcode(struct insn *insn);
void insn_get_modrm(struct insn *insn);
void insn_get_sib(struct insn *insn);
void insn_get_displacement(struct insn *insn);
void insn_get_immediate(struct insn *insn);
void insn_get_length(struct insn *insn);
int insn_rip_relative(struct insn *insn);
}

// Accessors for the decoded parts.
inline bool insn_is_vex(const struct insn *insn) { return insn->vex_prefix.value != 0; }
inline u8 insn_modrm_mod(const struct insn *insn) { return u8(insn->modrm.bytes[0] >> 6); }
inline u8 insn_modrm_reg(const struct insn *insn) { return u8((insn->modrm.bytes[0] >> 3) & 7); }
inline u8 insn_modrm_rm(const struct insn *insn) { return u8(insn->modrm.bytes[0] & 7); }
