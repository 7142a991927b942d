// Attributes of x86 opcodes: the attribute word the instruction decoder
// reads from its opcode tables, and the look-ups into those tables.
#pragma once

#include <varno/types.h>

using insn_attr_t = u32;

// Bits 0-3: the prefix id of a prefix byte. Ids 1-11 are legacy prefixes;
// ids 1-3 are also the last-prefix ids that select table variants.
inline constexpr insn_attr_t INAT_PFX_OPNDSZ = 1; // 0x66
inline constexpr insn_attr_t INAT_PFX_REPE = 2;	  // 0xF3
inline constexpr insn_attr_t INAT_PFX_REPNE = 3;  // 0xF2
inline constexpr insn_attr_t INAT_PFX_LOCK = 4;	  // 0xF0
inline constexpr insn_attr_t INAT_PFX_CS = 5;	  // 0x2E
inline constexpr insn_attr_t INAT_PFX_DS = 6;	  // 0x3E
inline constexpr insn_attr_t INAT_PFX_ES = 7;	  // 0x26
inline constexpr insn_attr_t INAT_PFX_FS = 8;	  // 0x64
inline constexpr insn_attr_t INAT_PFX_GS = 9;	  // 0x65
inline constexpr insn_attr_t INAT_PFX_SS = 10;	  // 0x36
inline constexpr insn_attr_t INAT_PFX_ADDRSZ = 11; // 0x67
inline constexpr insn_attr_t INAT_PFX_REX = 12;	  // 0x40-0x4F
inline constexpr insn_attr_t INAT_PFX_VEX2 = 13;  // 0xC5
inline constexpr insn_attr_t INAT_PFX_VEX3 = 14;  // 0xC4
inline constexpr insn_attr_t INAT_LSTPFX_MAX = 3;
inline constexpr insn_attr_t INAT_LGCPFX_MAX = 11;
inline constexpr insn_attr_t INAT_PFX_MASK = 0xf;

// Bits 4-5: escape id; bits 6-10: group id; bits 11-13: immediate kind.
inline constexpr int INAT_ESC_OFFS = 4;
inline constexpr insn_attr_t INAT_ESC_MASK = 0x3u << INAT_ESC_OFFS;
inline constexpr int INAT_ESC_MAX = 3;
inline constexpr int INAT_GRP_OFFS = 6;
inline constexpr insn_attr_t INAT_GRP_MASK = 0x1fu << INAT_GRP_OFFS;
inline constexpr int INAT_GRP_MAX = 31;
inline constexpr int INAT_VEX_MAP_MAX = 31; // VEX map select m
inline constexpr int INAT_IMM_OFFS = 11;
inline constexpr insn_attr_t INAT_IMM_MASK = 0x7u << INAT_IMM_OFFS;

// Immediate kinds.
inline constexpr insn_attr_t INAT_IMM_BYTE = 1;
inline constexpr insn_attr_t INAT_IMM_WORD = 2;
inline constexpr insn_attr_t INAT_IMM_DWORD = 3;
inline constexpr insn_attr_t INAT_IMM_QWORD = 4;
inline constexpr insn_attr_t INAT_IMM_PTR = 5;	   // far pointer
inline constexpr insn_attr_t INAT_IMM_VWORD32 = 6; // operand-sized, at most 32 bits
inline constexpr insn_attr_t INAT_IMM_VWORD = 7;   // operand-sized

inline constexpr insn_attr_t INAT_MODRM = 1u << 14;
inline constexpr insn_attr_t INAT_FORCE64 = 1u << 15;
inline constexpr insn_attr_t INAT_SCNDIMM = 1u << 16;
inline constexpr insn_attr_t INAT_MOFFSET = 1u << 17;
inline constexpr insn_attr_t INAT_VARIANT = 1u << 18;
inline constexpr insn_attr_t INAT_VEXOK = 1u << 19;
inline constexpr insn_attr_t INAT_VEXONLY = 1u << 20;

constexpr insn_attr_t inat_make_prefix(insn_attr_t id) { return id; }
constexpr insn_attr_t inat_make_escape(insn_attr_t id) { return id << INAT_ESC_OFFS; }
constexpr insn_attr_t inat_make_group(insn_attr_t id) { return id << INAT_GRP_OFFS; }
constexpr insn_attr_t inat_make_imm(insn_attr_t kind) { return kind << INAT_IMM_OFFS; }

// The opcode tables (arch/x86/lib/inat_tables.cpp). Each table holds one
// attribute word per opcode byte (or, for a group, per ModRM reg field); a
// null pointer is a table the opcode map does not have.
inline constexpr int INAT_OPCODE_TABLE_SIZE = 256;
inline constexpr int INAT_GROUP_TABLE_SIZE = 8;
extern const insn_attr_t (&inat_primary_table)[INAT_OPCODE_TABLE_SIZE];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[INAT_VEX_MAP_MAX + 1][INAT_LSTPFX_MAX + 1];

extern "C" {
insn_attr_t inat_get_opcode_attribute(u8 opcode);
int inat_get_last_prefix_id(u8 last_pfx);
insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr);
insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr);
insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_pp);
}

constexpr insn_attr_t inat_prefix_id(insn_attr_t attr) { return attr & INAT_PFX_MASK; }
constexpr bool inat_is_legacy_prefix(insn_attr_t attr)
{
	insn_attr_t id = inat_prefix_id(attr);
	return id > 0 && id <= INAT_LGCPFX_MAX;
}
constexpr bool inat_is_address_size_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_ADDRSZ; }
constexpr bool inat_is_operand_size_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_OPNDSZ; }
constexpr bool inat_is_rex_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_REX; }
constexpr bool inat_is_vex_prefix(insn_attr_t attr)
{
	insn_attr_t id = inat_prefix_id(attr);
	return id == INAT_PFX_VEX2 || id == INAT_PFX_VEX3;
}
constexpr bool inat_is_vex3_prefix(insn_attr_t attr) { return inat_prefix_id(attr) == INAT_PFX_VEX3; }
constexpr int inat_escape_id(insn_attr_t attr) { return int((attr & INAT_ESC_MASK) >> INAT_ESC_OFFS); }
constexpr int inat_group_id(insn_attr_t attr) { return int((attr & INAT_GRP_MASK) >> INAT_GRP_OFFS); }
constexpr insn_attr_t inat_immediate_kind(insn_attr_t attr) { return (attr & INAT_IMM_MASK) >> INAT_IMM_OFFS; }
constexpr bool inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
constexpr bool inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
constexpr bool inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
constexpr bool inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
constexpr bool inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
constexpr bool inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
constexpr bool inat_must_vex(insn_attr_t attr) { return attr & INAT_VEXONLY; }
