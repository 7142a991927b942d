// Rules of the evaluation helpers: the record layout acpi_extract_package
// packs a package into (one 8-byte slot per format character, then the
// copied strings and buffers), and the "_DSM" query mask read from a
// buffer. Freestanding, so that the host tests run the routines the
// kernel runs.
#pragma once

namespace acpi_utils_rules {

enum class ElementKind {
	integer,
	string, // length without a NUL
	buffer,
	other, // a nested package, a reference
};

enum class SizeResult {
	ok,
	bad_number, // an integer met a format other than 'N' or 'S'
	bad_string, // a string or buffer met a format other than 'S' or 'B'
	unsupported, // an element of another type
};

constexpr unsigned long slot_size = 8;

// Adds the room one element needs under format character f to the record
// part (size_required) and the variable part (tail_offset).
constexpr SizeResult element_size(ElementKind kind, unsigned long length, char f, unsigned long &size_required,
				  unsigned long &tail_offset)
{
	switch (kind) {
	case ElementKind::integer:
		if (f == 'N') {
			size_required += slot_size;
			tail_offset += slot_size;
			return SizeResult::ok;
		}
		if (f == 'S') {
			// The 8 bytes of the value and a NUL.
			size_required += slot_size + 8 + 1;
			tail_offset += slot_size;
			return SizeResult::ok;
		}
		return SizeResult::bad_number;
	case ElementKind::string:
	case ElementKind::buffer:
		if (f == 'S') {
			size_required += slot_size + length + 1;
			tail_offset += slot_size;
			return SizeResult::ok;
		}
		if (f == 'B') {
			size_required += slot_size + length;
			tail_offset += slot_size;
			return SizeResult::ok;
		}
		return SizeResult::bad_string;
	case ElementKind::other:
		break;
	}
	return SizeResult::unsupported;
}

// The "_DSM" query's mask from the first bytes (at most 8) of a buffer,
// read little-endian.
constexpr unsigned long long dsm_mask_from_buffer(const unsigned char *bytes, unsigned int length)
{
	unsigned long long mask = 0;
	for (unsigned int i = 0; i < length && i < 8; i++)
		mask |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
	return mask;
}

// Whether the query mask reports every function of funcs: bit 0 says the
// method supports functions besides the query.
constexpr bool dsm_supports(unsigned long long mask, unsigned long long funcs)
{
	return funcs && (mask & 1) && (mask & funcs) == funcs;
}

} // namespace acpi_utils_rules
