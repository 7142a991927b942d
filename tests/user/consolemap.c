/* The console's screen maps and Unicode font map from user space: the
 * 8-bit and Unicode user tables and the font map read back what was
 * loaded, a short read of the map reports its size, bad pointers fail
 * with EFAULT, the loading requests need the right to configure ttys
 * while reading the shown console's map does not, and the font reset is
 * refused. Everything loaded is put back at the end. Also built as a
 * 32-bit program, whose font-map requests carry the 32-bit record. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "capabilities.h"
#include "check.h"

/* The console map requests and their records. */
#define GIO_SCRNMAP 0x4B40
#define PIO_SCRNMAP 0x4B41
#define GIO_UNIMAP 0x4B66
#define PIO_UNIMAP 0x4B67
#define PIO_UNIMAPCLR 0x4B68
#define GIO_UNISCRNMAP 0x4B69
#define PIO_UNISCRNMAP 0x4B6A
#define PIO_FONTRESET 0x4B6D
#define CAP_SYS_TTY_CONFIG_BIT 26

struct unipair {
	unsigned short unicode;
	unsigned short fontpos;
};
struct unimapdesc {
	unsigned short entry_ct;
	struct unipair *entries;
};
struct unimapinit {
	unsigned short advised_hashsize, advised_hashstep, advised_hashlevel;
};

#define DEFAULT_PAIRS 303

static int open_console(const char *path, unsigned minor)
{
	unlink(path);
	if (mknod(path, S_IFCHR | 0600, makedev(4, minor)) != 0)
		return -1;
	return open(path, O_RDWR | O_NOCTTY);
}

static void screen_maps_round_trip(int fd)
{
	unsigned char bytes[256], saved_bytes[256];
	CHECK(ioctl(fd, GIO_SCRNMAP, saved_bytes) == 0);
	/* The user table starts as glyph i for byte i. */
	CHECK(saved_bytes[0x41] == 0x41 && saved_bytes[0xFF] == 0xFF);
	unsigned short codes[256], saved_codes[256];
	CHECK(ioctl(fd, GIO_UNISCRNMAP, saved_codes) == 0);
	CHECK(saved_codes[0x41] == 0xF041);

	memcpy(bytes, saved_bytes, sizeof(bytes));
	bytes[0x80] = 0xC4;
	CHECK(ioctl(fd, PIO_SCRNMAP, bytes) == 0);
	unsigned char back[256] = {0};
	CHECK(ioctl(fd, GIO_SCRNMAP, back) == 0);
	CHECK(memcmp(back, bytes, sizeof(back)) == 0);
	CHECK(ioctl(fd, GIO_UNISCRNMAP, codes) == 0);
	CHECK(codes[0x80] == 0xF0C4);

	/* Code points read back as loaded; as bytes, the glyphs they show. */
	codes[0x81] = 0x2500; /* glyph 0xC4 of the code page font */
	codes[0x82] = 0x4E2D; /* no glyph */
	CHECK(ioctl(fd, PIO_UNISCRNMAP, codes) == 0);
	unsigned short codes_back[256] = {0};
	CHECK(ioctl(fd, GIO_UNISCRNMAP, codes_back) == 0);
	CHECK(memcmp(codes_back, codes, sizeof(codes)) == 0);
	CHECK(ioctl(fd, GIO_SCRNMAP, back) == 0);
	CHECK(back[0x81] == 0xC4 && back[0x82] == 0);

	CHECK_ERR(ioctl(fd, GIO_SCRNMAP, NULL), EFAULT);
	CHECK_ERR(ioctl(fd, PIO_SCRNMAP, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, GIO_UNISCRNMAP, (void *)8), EFAULT);
	CHECK_ERR(ioctl(fd, PIO_UNISCRNMAP, NULL), EFAULT);

	CHECK(ioctl(fd, PIO_UNISCRNMAP, saved_codes) == 0);
	CHECK(ioctl(fd, GIO_SCRNMAP, back) == 0);
	CHECK(memcmp(back, saved_bytes, sizeof(back)) == 0);
}

static int has_pair(const struct unipair *pairs, int n, unsigned short unicode, unsigned short fontpos)
{
	for (int i = 0; i < n; i++)
		if (pairs[i].unicode == unicode && pairs[i].fontpos == fontpos)
			return 1;
	return 0;
}

static void font_map_round_trip(int fd)
{
	/* Asking with no room reports the size. */
	struct unimapdesc desc = {0, NULL};
	CHECK_ERR(ioctl(fd, GIO_UNIMAP, &desc), ENOMEM);
	CHECK(desc.entry_ct == DEFAULT_PAIRS);
	static struct unipair saved[DEFAULT_PAIRS + 8];
	desc.entry_ct = DEFAULT_PAIRS + 8;
	desc.entries = saved;
	CHECK(ioctl(fd, GIO_UNIMAP, &desc) == 0);
	CHECK(desc.entry_ct == DEFAULT_PAIRS);
	CHECK(has_pair(saved, DEFAULT_PAIRS, 0x00C0, 0x41));
	CHECK(has_pair(saved, DEFAULT_PAIRS, 0xFFFD, 0xFE));

	/* A short read delivers what fits and the full count. */
	struct unipair few[4];
	memset(few, 0xEE, sizeof(few));
	desc.entry_ct = 3;
	desc.entries = few;
	CHECK_ERR(ioctl(fd, GIO_UNIMAP, &desc), ENOMEM);
	CHECK(desc.entry_ct == DEFAULT_PAIRS);
	CHECK(few[0].unicode == 0x0000 && few[1].unicode == 0x0020 && few[2].unicode == 0x0021);
	CHECK(few[3].unicode == 0xEEEE);

	/* A loaded pair is added to the map. */
	struct unipair one = {0x0105, 0x45};
	desc.entry_ct = 1;
	desc.entries = &one;
	CHECK(ioctl(fd, PIO_UNIMAP, &desc) == 0);
	static struct unipair now[DEFAULT_PAIRS + 8];
	desc.entry_ct = DEFAULT_PAIRS + 8;
	desc.entries = now;
	CHECK(ioctl(fd, GIO_UNIMAP, &desc) == 0);
	CHECK(desc.entry_ct == DEFAULT_PAIRS + 1);
	CHECK(has_pair(now, desc.entry_ct, 0x0105, 0x45));

	/* Bad pointers: the record, and entries outside user memory. */
	CHECK_ERR(ioctl(fd, GIO_UNIMAP, NULL), EFAULT);
	CHECK_ERR(ioctl(fd, PIO_UNIMAP, (void *)8), EFAULT);
	desc.entry_ct = 10;
	desc.entries = (struct unipair *)8;
	CHECK_ERR(ioctl(fd, GIO_UNIMAP, &desc), EFAULT);
	/* The pairs could not be written; the full count still was. */
	CHECK(desc.entry_ct == DEFAULT_PAIRS + 1);
	desc.entry_ct = 10;
	CHECK_ERR(ioctl(fd, PIO_UNIMAP, &desc), EFAULT);
	desc.entries = (struct unipair *)(uintptr_t)0xFFFFFFFFFFFFFFF0ull;
	CHECK_ERR(ioctl(fd, PIO_UNIMAP, &desc), EFAULT);
	CHECK_ERR(ioctl(fd, PIO_UNIMAPCLR, NULL), EFAULT);

	/* Cleared, the map is empty; then put back as it was. */
	struct unimapinit ui = {0, 0, 0};
	CHECK(ioctl(fd, PIO_UNIMAPCLR, &ui) == 0);
	desc.entry_ct = 0;
	desc.entries = NULL;
	CHECK(ioctl(fd, GIO_UNIMAP, &desc) == 0);
	CHECK(desc.entry_ct == 0);
	desc.entry_ct = DEFAULT_PAIRS;
	desc.entries = saved;
	CHECK(ioctl(fd, PIO_UNIMAP, &desc) == 0);
	desc.entry_ct = DEFAULT_PAIRS + 8;
	desc.entries = now;
	CHECK(ioctl(fd, GIO_UNIMAP, &desc) == 0);
	CHECK(desc.entry_ct == DEFAULT_PAIRS);
	CHECK(memcmp(now, saved, DEFAULT_PAIRS * sizeof(struct unipair)) == 0);

	/* Resetting the font is not supported. */
	CHECK_ERR(ioctl(fd, PIO_FONTRESET, 0), ENOSYS);
}

/* Without the right to configure ttys, on a line that is not its
 * controlling terminal, a process may read the maps (the font map only of
 * the shown console) but load nothing. */
static void loading_needs_the_right(int tty1, int tty2)
{
	pid_t child = fork();
	if (child == 0) {
		int bad = 0;
		if (drop_effective(CAP_SYS_TTY_CONFIG_BIT) != 0)
			_exit(2);
		unsigned char bytes[256];
		unsigned short codes[256];
		struct unipair pairs[4];
		struct unimapdesc desc = {4, pairs};
		struct unimapinit ui = {0, 0, 0};
		if (ioctl(tty1, GIO_SCRNMAP, bytes) != 0 || ioctl(tty1, GIO_UNISCRNMAP, codes) != 0)
			bad |= 1;
		errno = 0;
		if (ioctl(tty1, GIO_UNIMAP, &desc) != -1 || errno != ENOMEM)
			bad |= 2; /* the shown console: allowed, and too small */
		desc.entry_ct = 4;
		errno = 0;
		if (ioctl(tty2, GIO_UNIMAP, &desc) != -1 || errno != EPERM)
			bad |= 4;
		unsigned long loads[] = {PIO_SCRNMAP, PIO_UNISCRNMAP, PIO_UNIMAP, PIO_UNIMAPCLR, PIO_FONTRESET};
		void *args[] = {bytes, codes, &desc, &ui, NULL};
		for (int i = 0; i < 5; i++) {
			errno = 0;
			if (ioctl(tty1, loads[i], args[i]) != -1 || errno != EPERM)
				bad |= 8;
		}
		_exit(bad);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	int tty1 = open_console("/tmp/cm-tty1", 1);
	int tty2 = open_console("/tmp/cm-tty2", 2);
	CHECK(tty1 >= 0);
	CHECK(tty2 >= 0);
	if (tty1 >= 0 && tty2 >= 0) {
		screen_maps_round_trip(tty1);
		font_map_round_trip(tty1);
		loading_needs_the_right(tty1, tty2);
	}
	if (tty1 >= 0)
		close(tty1);
	if (tty2 >= 0)
		close(tty2);
	unlink("/tmp/cm-tty1");
	unlink("/tmp/cm-tty2");
	return check_failures != 0;
}
