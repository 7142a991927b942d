// The pure rules of the EFI variable layer: firmware status to error
// number, the name size correction, the checks of well-known boot
// variables before they reach the firmware, the store's reserve
// arithmetic, and the size limit of writes that no reserve check guards.
#pragma once

#include <varno/efi.h>
#include <varno/errno.h>
#include <varno/types.h>

namespace efivar_rules {

// The one table from firmware status to error number.
constexpr int status_to_err(efi_status_t status)
{
	switch (status) {
	case EFI_SUCCESS:
		return 0;
	case EFI_DEVICE_ERROR:
		return -EIO;
	case EFI_WRITE_PROTECTED:
		return -EROFS;
	case EFI_OUT_OF_RESOURCES:
		return -ENOSPC;
	case EFI_NOT_FOUND:
		return -ENOENT;
	case EFI_SECURITY_VIOLATION:
		return -EACCES;
	default:
		return -EINVAL;
	}
}

// Name buffers hold 512 UTF-16 characters (1024 bytes).
inline constexpr unsigned long NAME_CHARS = 512;
inline constexpr unsigned long NAME_BYTES = NAME_CHARS * sizeof(u16);

// The byte size of name up to and including its first 0 character, at
// least 2 and at most size (the size the firmware reported).
constexpr unsigned long name_strnsize(const u16 *name, unsigned long size)
{
	unsigned long len = 0;
	while (len * 2 < size && len < NAME_CHARS && name[len])
		len++;
	unsigned long bytes = (len + 1) * 2;
	if (bytes > size)
		bytes = size;
	if (bytes > NAME_BYTES) // no 0 within the buffer: its whole size
		bytes = NAME_BYTES;
	return bytes < 2 ? 2 : bytes;
}

// The UTF-16 byte size of a name without its terminator, counted within
// its 512-character buffer (a name the firmware left without a 0 ends
// there).
constexpr unsigned long name_size(const u16 *name)
{
	unsigned long len = 0;
	while (len < NAME_CHARS && name[len])
		len++;
	return len * 2;
}

constexpr bool validate_uint16(const u16 *, int, const u8 *, unsigned long len)
{
	return len == 2;
}

constexpr bool validate_boot_order(const u16 *, int, const u8 *, unsigned long len)
{
	return (len % 2) == 0;
}

constexpr bool validate_ascii_string(const u16 *, int, const u8 *buffer, unsigned long len)
{
	for (unsigned long i = 0; i < len; i++) {
		if (buffer[i] > 127)
			return false;
		if (buffer[i] == 0)
			return true;
	}
	return false;
}

constexpr u16 le16_at(const u8 *p)
{
	return static_cast<u16>(p[0] | p[1] << 8);
}

// A device path: nodes of (type u8, subtype u8, length u16) ending with an
// end-of-path node (type 0x7f or 0xff, subtype 0xff).
constexpr bool validate_device_path(const u16 *, int, const u8 *buffer, unsigned long len)
{
	if (len < 4)
		return false;
	unsigned long offset = 0;
	while (true) {
		const u8 *node = buffer + offset;
		unsigned long node_len = le16_at(node + 2);
		if (node_len < 4 || node_len > len - offset)
			return false;
		if ((node[0] == 0x7f || node[0] == 0xff) && node[1] == 0xff)
			return true;
		offset += node_len;
		if (len - offset < 4)
			return false;
	}
}

constexpr bool is_hex_digit(u16 c)
{
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A load option (attributes u32, file-path-list length u16, a UTF-16
// description with terminator, the file path list) behind a name of the
// matched prefix and four hexadecimal digits.
constexpr bool validate_load_option(const u16 *name, int match, const u8 *buffer, unsigned long len)
{
	for (int i = match; i < match + 4; i++)
		if (name[i] > 127 || !is_hex_digit(name[i]))
			return true; // not a load option's name: nothing to check
	if (name[match + 4]) // more characters after the four digits
		return false;
	if (len < 8)
		return false;
	unsigned long filepathlength = le16_at(buffer + 4);
	// The description's UTF-16 size within what follows the fixed part.
	unsigned long remaining = (len - 6) / 2;
	unsigned long chars = 0;
	while (chars < remaining && le16_at(buffer + 6 + chars * 2))
		chars++;
	unsigned long desclength = chars * 2 + 2;
	if (desclength + filepathlength + 6 > len)
		return false;
	if (filepathlength < 4)
		return false;
	return validate_device_path(name, match, buffer + desclength + 6, filepathlength);
}

using validate_fn = bool (*)(const u16 *, int, const u8 *, unsigned long);

// Finds the first row whose pattern matches name and runs its check; a
// name character above 127 met before a match is decided, or no
// matching row, means the data is acceptable.
constexpr bool validate(const u16 *name, const u8 *data, unsigned long len)
{
	struct variable_validate_row {
		const char *name; // a trailing '*' matches any rest of the name
		validate_fn validate;
	};
	constexpr variable_validate_row variable_validate[] = {
		{"BootNext", validate_uint16},
		{"BootOrder", validate_boot_order},
		{"DriverOrder", validate_boot_order},
		{"Boot*", validate_load_option},
		{"Driver*", validate_load_option},
		{"ConIn", validate_device_path},
		{"ConInDev", validate_device_path},
		{"ConOut", validate_device_path},
		{"ConOutDev", validate_device_path},
		{"ErrOut", validate_device_path},
		{"ErrOutDev", validate_device_path},
		{"Timeout", validate_uint16},
		{"Lang", validate_ascii_string},
		{"PlatformLang", validate_ascii_string},
	};
	for (const auto &row : variable_validate) {
		const char *pattern = row.name;
		for (int match = 0;; match++) {
			u16 c = name[match];
			char u = pattern[match];
			if (c > 127)
				return true;
			if (u == '*')
				return row.validate(name, match, data, len);
			if (c != static_cast<u16>(u))
				break;
			if (!c)
				return row.validate(name, match, data, len);
		}
	}
	return true;
}

// The store keeps at least this many bytes free after a write.
inline constexpr u64 EFI_MIN_RESERVE = 5120;
// The dummy variable that asks the firmware to collect garbage is this
// much larger than what remains.
inline constexpr u64 DUMMY_EXTRA = 1024;

// A write of size bytes would leave the store below its reserve. The
// difference is unsigned: a write larger than what remains passes and is
// left to the firmware.
constexpr bool below_reserve(u64 remaining, u64 size)
{
	return remaining - size < EFI_MIN_RESERVE;
}

// Without a reserve check (the firmware lacks QueryVariableInfo), the
// set-then-reread path accepts writes of at most this many bytes.
inline constexpr unsigned long UNCHECKED_SET_LIMIT = 65536;

} // namespace efivar_rules
