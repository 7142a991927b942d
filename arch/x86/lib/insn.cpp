// The x86 instruction decoder. Each getter first returns when its part is
// already decoded and first decodes the preceding part; a getter that would
// need a byte past the read limit returns with its part undecoded.
#include <asm/insn.h>

namespace {

// The byte off bytes past next_byte, when it lies inside the read limit.
bool peek_byte(const struct insn *insn, int off, u8 *out)
{
	const u8 *p = insn->next_byte + off;
	if (p >= insn->kaddr + MAX_INSN_SIZE)
		return false;
	*out = *p;
	return true;
}

// Consumes n (1, 2 or 4) little-endian bytes into field; one- and two-byte
// values are sign-extended.
bool take_value(struct insn *insn, insn_field *field, int n)
{
	if (insn->next_byte + n > insn->kaddr + MAX_INSN_SIZE)
		return false;
	u32 v = 0;
	for (int i = 0; i < n; i++)
		v |= u32(insn->next_byte[i]) << (8 * i);
	if (n == 1)
		field->value = s8(u8(v));
	else if (n == 2)
		field->value = s16(u16(v));
	else
		field->value = s32(v);
	field->nbytes = u8(n);
	insn->next_byte += n;
	return true;
}

int last_prefix_id(const struct insn *insn)
{
	if (insn_is_vex(insn))
		return insn->vex_prefix.bytes[insn->vex_prefix.nbytes - 1] & 3;
	return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
}

// The operand-sized immediate: 2, 4 or 4 + 4 bytes.
bool take_operand_sized(struct insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2:
		return take_value(insn, &insn->immediate1, 2);
	case 4:
		return take_value(insn, &insn->immediate1, 4);
	case 8:
		return take_value(insn, &insn->immediate1, 4) && take_value(insn, &insn->immediate2, 4);
	default:
		return false;
	}
}

bool take_memory_offset(struct insn *insn)
{
	switch (insn->addr_bytes) {
	case 2:
		return take_value(insn, &insn->moffset1, 2);
	case 4:
		return take_value(insn, &insn->moffset1, 4);
	case 8:
		return take_value(insn, &insn->moffset1, 4) && take_value(insn, &insn->moffset2, 4);
	default:
		return false;
	}
}

bool take_immediates(struct insn *insn)
{
	switch (inat_immediate_kind(insn->attr)) {
	case 0:
		return true;
	case INAT_IMM_BYTE:
		if (!take_value(insn, &insn->immediate1, 1))
			return false;
		break;
	case INAT_IMM_WORD:
		if (!take_value(insn, &insn->immediate1, 2))
			return false;
		break;
	case INAT_IMM_DWORD:
		if (!take_value(insn, &insn->immediate1, 4))
			return false;
		break;
	case INAT_IMM_QWORD:
		if (!take_value(insn, &insn->immediate1, 4) || !take_value(insn, &insn->immediate2, 4))
			return false;
		break;
	case INAT_IMM_PTR:
		// Offset of the operand size, then the 2-byte selector.
		if (insn->opnd_bytes != 2 && insn->opnd_bytes != 4)
			return false;
		if (!take_value(insn, &insn->immediate1, insn->opnd_bytes) ||
		    !take_value(insn, &insn->immediate2, 2))
			return false;
		break;
	case INAT_IMM_VWORD32:
		if (!take_value(insn, &insn->immediate1, insn->opnd_bytes == 2 ? 2 : 4))
			return false;
		break;
	case INAT_IMM_VWORD:
		if (!take_operand_sized(insn))
			return false;
		break;
	default:
		return false;
	}
	if (inat_has_second_immediate(insn->attr))
		return take_value(insn, &insn->immediate2, 1);
	return true;
}

} // namespace

extern "C" void insn_init(struct insn *insn, const void *kaddr, int x86_64)
{
	*insn = {};
	insn->kaddr = static_cast<const u8 *>(kaddr);
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

// Legacy prefixes, then REX (64-bit mode), then VEX.
extern "C" void insn_get_prefixes(struct insn *insn)
{
	insn_field *prefixes = &insn->prefixes;
	if (prefixes->got)
		return;

	u8 b, last = 0;
	int distinct = 0;
	if (!peek_byte(insn, 0, &b))
		return;
	insn_attr_t attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		bool seen = false;
		for (int i = 0; i < distinct; i++)
			seen |= prefixes->bytes[i] == b;
		if (!seen) {
			// A fifth distinct prefix is left for the opcode.
			if (distinct == 4)
				break;
			prefixes->bytes[distinct++] = b;
			if (inat_is_address_size_prefix(attr))
				insn->addr_bytes ^= insn->x86_64 ? 12 : 6;
			else if (inat_is_operand_size_prefix(attr))
				insn->opnd_bytes ^= 6;
		}
		prefixes->nbytes++;
		insn->next_byte++;
		last = b;
		if (!peek_byte(insn, 0, &b))
			return;
		attr = inat_get_opcode_attribute(b);
	}
	// bytes[3] holds the last prefix, which selects the table variants; a
	// fourth distinct prefix it displaces takes the last one's slot.
	if (last && prefixes->bytes[3] != last) {
		u8 displaced = prefixes->bytes[3];
		if (displaced) {
			for (int i = 0; i < 3; i++)
				if (prefixes->bytes[i] == last)
					prefixes->bytes[i] = displaced;
		}
		prefixes->bytes[3] = last;
	}

	if (insn->x86_64 && inat_is_rex_prefix(attr)) {
		insn->rex_prefix.value = b;
		insn->rex_prefix.nbytes = 1;
		insn->next_byte++;
		if (b & 8)
			insn->opnd_bytes = 8;
	}
	insn->rex_prefix.got = 1;

	if (!peek_byte(insn, 0, &b))
		return;
	attr = inat_get_opcode_attribute(b);
	if (inat_is_vex_prefix(attr)) {
		u8 b1;
		if (!peek_byte(insn, 1, &b1))
			return;
		// In 32-bit mode C4 and C5 with a memory ModRM are LES and LDS.
		if (insn->x86_64 || b1 >= 0xc0) {
			insn->vex_prefix.bytes[0] = b;
			insn->vex_prefix.bytes[1] = b1;
			if (inat_is_vex3_prefix(attr)) {
				u8 b2;
				if (!peek_byte(insn, 2, &b2))
					return;
				insn->vex_prefix.bytes[2] = b2;
				insn->vex_prefix.nbytes = 3;
				insn->next_byte += 3;
				if (insn->x86_64 && (b2 & 0x80))
					insn->opnd_bytes = 8;
			} else {
				insn->vex_prefix.nbytes = 2;
				insn->next_byte += 2;
			}
		}
	}
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
}

extern "C" void insn_get_opcode(struct insn *insn)
{
	insn_field *opcode = &insn->opcode;
	if (opcode->got)
		return;
	if (!insn->prefixes.got) {
		insn_get_prefixes(insn);
		if (!insn->prefixes.got)
			return;
	}

	u8 b;
	if (!peek_byte(insn, 0, &b))
		return;
	opcode->bytes[0] = b;
	opcode->nbytes = 1;
	insn->next_byte++;

	if (insn_is_vex(insn)) {
		u8 m = insn->vex_prefix.nbytes == 2 ? 1 : insn->vex_prefix.bytes[1] & 0x1f;
		u8 pp = insn->vex_prefix.bytes[insn->vex_prefix.nbytes - 1] & 3;
		insn->attr = inat_get_avx_attribute(b, m, pp);
		if (!inat_accept_vex(insn->attr) && !inat_group_id(insn->attr))
			insn->attr = 0;
		opcode->got = 1;
		return;
	}

	insn->attr = inat_get_opcode_attribute(b);
	while (inat_escape_id(insn->attr)) {
		if (opcode->nbytes >= 3 || !peek_byte(insn, 0, &b))
			return;
		opcode->bytes[opcode->nbytes++] = b;
		insn->next_byte++;
		insn->attr = inat_get_escape_attribute(b, last_prefix_id(insn), insn->attr);
	}
	if (inat_must_vex(insn->attr))
		insn->attr = 0;
	opcode->got = 1;
}

extern "C" void insn_get_modrm(struct insn *insn)
{
	insn_field *modrm = &insn->modrm;
	if (modrm->got)
		return;
	if (!insn->opcode.got) {
		insn_get_opcode(insn);
		if (!insn->opcode.got)
			return;
	}

	if (inat_has_modrm(insn->attr)) {
		u8 b;
		if (!peek_byte(insn, 0, &b))
			return;
		modrm->value = b;
		modrm->nbytes = 1;
		insn->next_byte++;
		if (inat_group_id(insn->attr)) {
			insn->attr = inat_get_group_attribute(b, last_prefix_id(insn), insn->attr);
			if (insn_is_vex(insn) && !inat_accept_vex(insn->attr))
				insn->attr = 0;
		}
	}
	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
}

extern "C" int insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return 0;
	if (!insn->modrm.got)
		insn_get_modrm(insn);
	return insn->modrm.nbytes && (insn->modrm.bytes[0] & 0xc7) == 0x05;
}

extern "C" void insn_get_sib(struct insn *insn)
{
	if (insn->sib.got)
		return;
	if (!insn->modrm.got) {
		insn_get_modrm(insn);
		if (!insn->modrm.got)
			return;
	}
	if (insn->modrm.nbytes && insn->addr_bytes != 2 && insn_modrm_mod(insn) != 3 &&
	    insn_modrm_rm(insn) == 4) {
		u8 b;
		if (!peek_byte(insn, 0, &b))
			return;
		insn->sib.value = b;
		insn->sib.nbytes = 1;
		insn->next_byte++;
	}
	insn->sib.got = 1;
}

extern "C" void insn_get_displacement(struct insn *insn)
{
	if (insn->displacement.got)
		return;
	if (!insn->sib.got) {
		insn_get_sib(insn);
		if (!insn->sib.got)
			return;
	}
	if (insn->modrm.nbytes && insn_modrm_mod(insn) != 3) {
		u8 mod = insn_modrm_mod(insn), rm = insn_modrm_rm(insn);
		int n = 0;
		if (mod == 1)
			n = 1;
		else if (insn->addr_bytes == 2)
			n = (mod == 0 && rm == 6) || mod == 2 ? 2 : 0;
		else if ((mod == 0 && rm == 5) || mod == 2 ||
			 (mod == 0 && insn->sib.nbytes && (insn->sib.bytes[0] & 7) == 5))
			n = 4;
		if (n && !take_value(insn, &insn->displacement, n))
			return;
	}
	insn->displacement.got = 1;
}

extern "C" void insn_get_immediate(struct insn *insn)
{
	if (insn->immediate.got)
		return;
	if (!insn->displacement.got) {
		insn_get_displacement(insn);
		if (!insn->displacement.got)
			return;
	}
	bool done = inat_has_moffset(insn->attr) ? take_memory_offset(insn) : take_immediates(insn);
	if (!done)
		return;
	insn->immediate.got = 1;
	insn->immediate2.got = 1;
}

extern "C" void insn_get_length(struct insn *insn)
{
	if (insn->length)
		return;
	if (!insn->immediate.got) {
		insn_get_immediate(insn);
		if (!insn->immediate.got)
			return;
	}
	insn->length = u8(insn->next_byte - insn->kaddr);
}
