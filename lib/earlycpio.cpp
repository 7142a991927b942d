// A search through a "newc" cpio archive in memory, without allocating.
//
// Each entry is a 110-byte text header (a 6-digit magic and 13 fields of 8
// hexadecimal digits), the NUL-terminated name, the contents; name end and
// contents end are padded to 4-byte addresses. Anything malformed ends the
// search with nothing found; no byte outside the archive is read.
#include <varno/earlycpio.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

enum cpio_field {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

constexpr size_t CPIO_HEADER_LEN = 6 + 8 * (C_NFIELDS - 1);
static_assert(CPIO_HEADER_LEN == 110);

constexpr unsigned int S_IFMT = 0170000;
constexpr unsigned int S_IFREG = 0100000;

constexpr uintptr_t align4(uintptr_t x)
{
	return (x + 3) & ~static_cast<uintptr_t>(3);
}

// Parses the header at p into fields; false on a character that is not a
// hexadecimal digit.
bool parse_header(const char *p, unsigned int fields[C_NFIELDS])
{
	for (int i = 0, width = 6; i < C_NFIELDS; i++, width = 8) {
		unsigned int v = 0;
		for (int j = 0; j < width; j++) {
			unsigned char c = static_cast<unsigned char>(*p++);
			unsigned char x = static_cast<unsigned char>(c - '0');
			if (x < 10) {
				v = v << 4 | x;
				continue;
			}
			x = static_cast<unsigned char>((c | 0x20) - 'a');
			if (x < 6) {
				v = v << 4 | (x + 10U);
				continue;
			}
			return false;
		}
		fields[i] = v;
	}
	return true;
}

} // namespace

extern "C" struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	struct cpio_data cd = {nullptr, 0, ""};
	const uintptr_t start = reinterpret_cast<uintptr_t>(data);
	const size_t pathsize = strlen(path);
	uintptr_t p = start;

	while (len > CPIO_HEADER_LEN) {
		const char *header = reinterpret_cast<const char *>(p);
		// Zero bytes between archives: headers start on 4-byte boundaries.
		if (!*header) {
			p += 4;
			len -= 4;
			continue;
		}

		unsigned int ch[C_NFIELDS];
		if (!parse_header(header, ch))
			break;
		if (ch[C_MAGIC] - 0x070701 > 1)
			break;

		p += CPIO_HEADER_LEN;
		len -= CPIO_HEADER_LEN;

		// Computed as integers: a huge field must not form a pointer
		// past the archive before the check below refuses it.
		const uintptr_t dptr = align4(p + ch[C_NAMESIZE]);
		const uintptr_t nptr = align4(dptr + ch[C_FILESIZE]);
		if (nptr > p + len || dptr < p || nptr < dptr)
			break;

		const char *name = reinterpret_cast<const char *>(p);
		// The name must end with its NUL where its size says.
		if (ch[C_NAMESIZE] == 0 || name[ch[C_NAMESIZE] - 1] != '\0')
			break;

		if ((ch[C_MODE] & S_IFMT) == S_IFREG && ch[C_NAMESIZE] >= pathsize &&
		    !memcmp(name, path, pathsize)) {
			*nextoff = static_cast<long>(nptr - start);
			if (ch[C_NAMESIZE] - pathsize >= static_cast<size_t>(MAX_CPIO_FILE_NAME))
				pr_warn("File %s exceeding MAX_CPIO_FILE_NAME [%d]\n", name, MAX_CPIO_FILE_NAME);
			strlcpy(cd.name, name + pathsize, MAX_CPIO_FILE_NAME);
			cd.data = reinterpret_cast<void *>(dptr);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		len -= nptr - p;
		p = nptr;
	}
	return cd;
}
EXPORT_SYMBOL(find_cpio_data);
