// The numbering and the argument rules of the SEVarno control file system:
// the inode numbers of its fixed and dynamic files, and the decoding of
// object names in "create" requests.
#pragma once

#include <varno/digit_value.h>
#include <varno/types.h>

namespace sevarnofs_rules {

// The fixed files of the root directory; number 16 is unused.
enum sel_inos : unsigned long {
	SEL_ROOT_INO = 2,
	SEL_LOAD,
	SEL_ENFORCE,
	SEL_CONTEXT,
	SEL_ACCESS,
	SEL_CREATE,
	SEL_RELABEL,
	SEL_USER,
	SEL_POLICYVERS,
	SEL_COMMIT_BOOLS,
	SEL_MLS,
	SEL_DISABLE,
	SEL_MEMBER,
	SEL_CHECKREQPROT,
	SEL_COMPAT_NET, // unused
	SEL_REJECT_UNKNOWN,
	SEL_DENY_UNKNOWN,
	SEL_STATUS,
	SEL_POLICY,
	SEL_INO_NEXT, // the first number of the running directory counter
};
static_assert(SEL_LOAD == 3 && SEL_MEMBER == 14 && SEL_REJECT_UNKNOWN == 17 && SEL_POLICY == 20);

// Dynamic files: a kind in the high byte, an index in the low 24 bits.
inline constexpr unsigned long SEL_INITCON_INO_OFFSET = 0x01000000;
inline constexpr unsigned long SEL_BOOL_INO_OFFSET = 0x02000000;
inline constexpr unsigned long SEL_CLASS_INO_OFFSET = 0x04000000;
inline constexpr unsigned long SEL_POLICYCAP_INO_OFFSET = 0x08000000;
inline constexpr unsigned long SEL_INO_MASK = 0x00ffffff;

// Each class has 33 numbers: its "index" file and one per permission.
inline constexpr unsigned long SEL_VEC_MAX = 32;

constexpr unsigned long ino_index(unsigned long ino)
{
	return ino & SEL_INO_MASK;
}

constexpr unsigned long class_to_ino(u16 tclass)
{
	return (static_cast<unsigned long>(tclass) * (SEL_VEC_MAX + 1)) | SEL_CLASS_INO_OFFSET;
}

constexpr unsigned long perm_to_ino(u16 tclass, u32 pvalue)
{
	return (static_cast<unsigned long>(tclass) * (SEL_VEC_MAX + 1) + pvalue) | SEL_CLASS_INO_OFFSET;
}

constexpr u16 ino_to_class(unsigned long ino)
{
	return static_cast<u16>(ino_index(ino) / (SEL_VEC_MAX + 1));
}

constexpr u32 ino_to_perm(unsigned long ino)
{
	return static_cast<u32>(ino_index(ino) % (SEL_VEC_MAX + 1));
}

// The first number of class and "perms" directories: past the index and
// permission files of every class.
constexpr unsigned long first_class_dir_ino(int nclasses)
{
	return SEL_CLASS_INO_OFFSET | (static_cast<unsigned long>(nclasses + 2) * (SEL_VEC_MAX + 1));
}

// Decodes an object name in place: '+' is a space, '%' and two hexadecimal
// digits the byte they spell; the name ends at the first zero byte made.
// False when a '%' is not followed by two hexadecimal digits.
constexpr bool decode_objname(char *name)
{
	char *r = name;
	char *w = name;
	char c;
	do {
		c = *r++;
		if (c == '+') {
			c = ' ';
		} else if (c == '%') {
			const int hi = digit_value(*r++);
			if (hi > 15)
				return false;
			const int lo = digit_value(*r++);
			if (lo > 15)
				return false;
			c = static_cast<char>(hi * 16 + lo);
		}
		*w++ = c;
	} while (c != '\0');
	return true;
}

} // namespace sevarnofs_rules
