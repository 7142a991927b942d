// Look-ups into the opcode attribute tables.
#include <asm/inat.h>

extern "C" insn_attr_t inat_get_opcode_attribute(u8 opcode)
{
	return inat_primary_table[opcode];
}

extern "C" int inat_get_last_prefix_id(u8 last_pfx)
{
	insn_attr_t id = inat_prefix_id(inat_get_opcode_attribute(last_pfx));
	return id <= INAT_LSTPFX_MAX ? int(id) : 0;
}

// The word of the escape table the escape attribute names; an opcode whose
// attributes differ by last prefix is taken from that prefix's table.
extern "C" insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int esc = inat_escape_id(esc_attr);
	if (esc > INAT_ESC_MAX || lpfx_id < 0 || lpfx_id > int(INAT_LSTPFX_MAX))
		return 0;
	const insn_attr_t *table = inat_escape_tables[esc][0];
	if (!table)
		return 0;
	insn_attr_t attr = table[opcode];
	if (inat_has_variant(attr) && lpfx_id) {
		table = inat_escape_tables[esc][lpfx_id];
		if (!table)
			return 0;
		attr = table[opcode];
	}
	return attr;
}

// A group opcode's word for the ModRM reg field, merged with the opcode's
// own attributes; groups without a table keep the opcode's attributes.
extern "C" insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int grp = inat_group_id(grp_attr);
	insn_attr_t own = grp_attr & ~INAT_GRP_MASK;
	if (lpfx_id < 0 || lpfx_id > int(INAT_LSTPFX_MAX))
		return 0;
	const insn_attr_t *table = inat_group_tables[grp][0];
	if (!table)
		return own;
	int reg = (modrm >> 3) & 7;
	insn_attr_t attr = table[reg];
	if (inat_has_variant(attr) && lpfx_id) {
		table = inat_group_tables[grp][lpfx_id];
		if (!table)
			return own;
		attr = table[reg];
	}
	return attr | own;
}

// A VEX-encoded opcode's word for map select m and prefix field pp.
extern "C" insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_pp)
{
	if (vex_pp > INAT_LSTPFX_MAX || vex_m > INAT_VEX_MAP_MAX)
		return 0;
	const insn_attr_t *table = inat_avx_tables[vex_m][0];
	if (!table)
		return 0;
	insn_attr_t attr = table[opcode];
	if (!inat_group_id(attr) && vex_pp) {
		table = inat_avx_tables[vex_m][vex_pp];
		if (!table)
			return 0;
		attr = table[opcode];
	}
	return attr;
}
