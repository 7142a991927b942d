// The checker of classic packet-filter programs.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/slab.h>

namespace {

// The opcodes a classic program may use.
constexpr u16 valid_codes[] = {
	0x00, 0x01, 0x02, 0x03, 0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x64,
	0x6c, 0x74, 0x7c, 0x84, 0x94, 0x9c, 0xa4, 0xac, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d,
	0x06, 0x16, 0x07, 0x87, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x61, 0x80, 0x81, 0xb1,
};
static_assert(sizeof(valid_codes) / sizeof(valid_codes[0]) == 49);

constexpr bool valid_code(u16 code)
{
	for (u16 c : valid_codes)
		if (c == code)
			return true;
	return false;
}

constexpr bool is_conditional_jump(u16 code)
{
	return bpf_class(code) == BPF_JMP && code != 0x05;
}

// Packet metadata reached by absolute loads at 0xfffff000 plus these.
constexpr u32 ANCILLARY_BASE = 0xfffff000U;
constexpr u32 ANCILLARY_LAST = 56;

// Every path into each instruction must have stored a scratch word before
// the instruction loads it.
int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
	auto *masks = static_cast<u16 *>(kmalloc(flen * sizeof(u16), GFP_KERNEL));
	if (!masks)
		return -ENOMEM;
	for (unsigned int i = 0; i < flen; i++)
		masks[i] = 0xffff;

	int ret = 0;
	u16 memvalid = 0;
	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		memvalid &= masks[pc];
		switch (f->code) {
		case 0x02:
		case 0x03:
			memvalid |= static_cast<u16>(1U << f->k);
			break;
		case 0x60:
		case 0x61:
			if (!(memvalid & (1U << f->k)))
				ret = -EINVAL;
			break;
		case 0x05:
			masks[pc + 1 + f->k] &= memvalid;
			memvalid = 0xffff;
			break;
		default:
			if (is_conditional_jump(f->code)) {
				masks[pc + 1 + f->jt] &= memvalid;
				masks[pc + 1 + f->jf] &= memvalid;
				memvalid = 0xffff;
			}
			break;
		}
		if (ret)
			break;
	}
	kfree(masks);
	return ret;
}

} // namespace

extern "C" int sk_chk_filter(const struct sock_filter *filter, unsigned int flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;

	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *f = &filter[pc];
		if (!valid_code(f->code))
			return -EINVAL;
		switch (f->code) {
		case 0x02:
		case 0x03:
		case 0x60:
		case 0x61:
			if (f->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case 0x05:
			if (f->k >= flen - pc - 1)
				return -EINVAL;
			break;
		case 0x20:
		case 0x28:
		case 0x30:
			if (f->k >= ANCILLARY_BASE) {
				u32 off = f->k - ANCILLARY_BASE;
				if (off > ANCILLARY_LAST || off % 4)
					return -EINVAL;
			}
			break;
		case 0x34:
		case 0x94:
			if (f->k == 0)
				return -EINVAL;
			break;
		default:
			if (is_conditional_jump(f->code) && (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen))
				return -EINVAL;
			break;
		}
	}

	u16 last = filter[flen - 1].code;
	if (last != 0x06 && last != 0x16)
		return -EINVAL;
	return check_load_and_stores(filter, flen);
}
EXPORT_SYMBOL(sk_chk_filter);
