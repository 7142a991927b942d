// Finding a sleep-state package in AML bytes. Only the shapes a Name
// declaration of a package can take are read: the name (optionally
// preceded by the root or parent prefixes), PackageOp, its length and
// element count, then integer constants. Every read stays within the bytes
// given and within the package's own length.
#include <acpi/sleep_package.h>
#include <varno/errno.h>
#include <varno/string.h>

namespace {

constexpr u8 AML_ZERO_OP = 0x00;
constexpr u8 AML_ONE_OP = 0x01;
constexpr u8 AML_NAME_OP = 0x08;
constexpr u8 AML_BYTE_PREFIX = 0x0a;
constexpr u8 AML_WORD_PREFIX = 0x0b;
constexpr u8 AML_DWORD_PREFIX = 0x0c;
constexpr u8 AML_QWORD_PREFIX = 0x0e;
constexpr u8 AML_PACKAGE_OP = 0x12;
constexpr u8 AML_ONES_OP = 0xff;
constexpr u8 AML_ROOT_PREFIX = '\\';
constexpr u8 AML_PARENT_PREFIX = '^';

// A bounded reader over [pos, end).
struct AmlCursor {
	const u8 *pos;
	const u8 *end;

	bool has(size_t n) const { return static_cast<size_t>(end - pos) >= n; }

	// PkgLength: the top two bits of the lead byte count the bytes that
	// follow; with none, its low six bits are the length, else its low four
	// bits and the following bytes (little end first) make it.
	bool package_length(size_t *length)
	{
		if (!has(1))
			return false;
		u8 lead = *pos++;
		unsigned int follow = lead >> 6;
		if (follow == 0) {
			*length = lead & 0x3f;
			return true;
		}
		if ((lead & 0x30) || !has(follow))
			return false;
		size_t value = lead & 0x0f;
		for (unsigned int i = 0; i < follow; i++)
			value |= static_cast<size_t>(*pos++) << (4 + 8 * i);
		*length = value;
		return true;
	}

	bool integer(u64 *value)
	{
		if (!has(1))
			return false;
		u8 op = *pos++;
		size_t width;
		switch (op) {
		case AML_ZERO_OP:
			*value = 0;
			return true;
		case AML_ONE_OP:
			*value = 1;
			return true;
		case AML_ONES_OP:
			*value = ~0ull;
			return true;
		case AML_BYTE_PREFIX:
			width = 1;
			break;
		case AML_WORD_PREFIX:
			width = 2;
			break;
		case AML_DWORD_PREFIX:
			width = 4;
			break;
		case AML_QWORD_PREFIX:
			width = 8;
			break;
		default:
			return false;
		}
		if (!has(width))
			return false;
		u64 v = 0;
		for (size_t i = 0; i < width; i++)
			v |= static_cast<u64>(pos[i]) << (8 * i);
		pos += width;
		*value = v;
		return true;
	}
};

// Decodes the package that starts at `pkg` (its PackageOp).
int decode_package(const u8 *pkg, const u8 *end, struct acpi_sleep_type *out)
{
	AmlCursor c{pkg + 1, end};
	const u8 *length_start = c.pos;
	size_t length;
	if (!c.package_length(&length))
		return -EINVAL;
	// The length counts from its own first byte.
	if (length < static_cast<size_t>(c.pos - length_start) ||
	    length > static_cast<size_t>(end - length_start))
		return -EINVAL;
	c.end = length_start + length;
	if (!c.has(1))
		return -EINVAL;
	u8 count = *c.pos++;
	if (count < 2)
		return -EINVAL;
	u64 a, b;
	if (!c.integer(&a) || !c.integer(&b))
		return -EINVAL;
	// SLP_TYP is a three-bit field.
	out->typ_a = static_cast<u8>(a & 7);
	out->typ_b = static_cast<u8>(b & 7);
	return 0;
}

} // namespace

extern "C" int acpi_find_sleep_package(const u8 *aml, size_t len, const char name[4], struct acpi_sleep_type *out)
{
	if (!aml)
		return -ENOENT;
	const u8 *end = aml + len;
	int result = -ENOENT;
	for (const u8 *p = aml; static_cast<size_t>(end - p) >= 4; p++) {
		if (memcmp(p, name, 4) != 0)
			continue;
		// NameOp before the name, or before its root/parent prefixes.
		const u8 *q = p;
		while (q > aml && (q[-1] == AML_ROOT_PREFIX || q[-1] == AML_PARENT_PREFIX))
			q--;
		if (q == aml || q[-1] != AML_NAME_OP)
			continue;
		const u8 *pkg = p + 4;
		if (pkg >= end || *pkg != AML_PACKAGE_OP)
			continue;
		result = decode_package(pkg, end, out);
		if (result == 0)
			return 0;
	}
	return result;
}
