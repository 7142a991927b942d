/* The console keyboard's requests on the first console line: keyboard
 * and meta modes, key-map entries, function-key strings, accent tables,
 * LED flags, the keyboard type and keycodes round trip; bad values give
 * EINVAL, bad pointers EFAULT, and a caller that may not configure the
 * terminal gets EPERM from the changing requests. Everything is put back. */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "capabilities.h"
#include "check.h"

#define KDGETLED 0x4B31
#define KDSETLED 0x4B32
#define KDGKBTYPE 0x4B33
#define KDGKBMODE 0x4B44
#define KDSKBMODE 0x4B45
#define KDGKBENT 0x4B46
#define KDSKBENT 0x4B47
#define KDGKBSENT 0x4B48
#define KDSKBSENT 0x4B49
#define KDGKBDIACR 0x4B4A
#define KDSKBDIACR 0x4B4B
#define KDGETKEYCODE 0x4B4C
#define KDSETKEYCODE 0x4B4D
#define KDSIGACCEPT 0x4B4E
#define KDKBDRATE 0x4B52
#define KDGKBMETA 0x4B62
#define KDSKBMETA 0x4B63
#define KDGKBLED 0x4B64
#define KDSKBLED 0x4B65
#define KDGKBDIACRUC 0x4BFA
#define KDSKBDIACRUC 0x4BFB
#define CAP_SYS_TTY_CONFIG_BIT 26

struct kbentry {
	unsigned char kb_table, kb_index;
	unsigned short kb_value;
};
struct kbsentry {
	unsigned char kb_func;
	unsigned char kb_string[512];
};
struct kbdiacr {
	unsigned char diacr, base, result;
};
struct kbdiacrs {
	unsigned int kb_cnt;
	struct kbdiacr kbdiacr[256];
};
struct kbdiacruc {
	unsigned int diacr, base, result;
};
struct kbdiacrsuc {
	unsigned int kb_cnt;
	struct kbdiacruc kbdiacruc[256];
};
struct kbkeycode {
	unsigned int scancode, keycode;
};
struct kbd_repeat {
	int delay, period;
};

_Static_assert(sizeof(struct kbentry) == 4, "kbentry");
_Static_assert(sizeof(struct kbsentry) == 513, "kbsentry");
_Static_assert(sizeof(struct kbdiacrs) == 772, "kbdiacrs");
_Static_assert(sizeof(struct kbdiacrsuc) == 3076, "kbdiacrsuc");

static void *const bad_pointer = (void *)8;

static int get_entry(int fd, int table, int index)
{
	struct kbentry e = {(unsigned char)table, (unsigned char)index, 0};
	if (ioctl(fd, KDGKBENT, &e))
		return -1;
	return e.kb_value;
}

static int set_entry(int fd, int table, int index, int value)
{
	struct kbentry e = {(unsigned char)table, (unsigned char)index, (unsigned short)value};
	return ioctl(fd, KDSKBENT, &e);
}

static void modes_round_trip(int fd)
{
	int mode = -1, meta = -1;
	CHECK_OK(ioctl(fd, KDGKBMODE, &mode));
	CHECK(mode == 3 || mode == 1);
	CHECK_OK(ioctl(fd, KDSKBMODE, 2));
	int now = -1;
	CHECK_OK(ioctl(fd, KDGKBMODE, &now));
	CHECK_EQ(now, 2);
	CHECK_ERR(ioctl(fd, KDSKBMODE, 5), EINVAL);
	CHECK_ERR(ioctl(fd, KDGKBMODE, bad_pointer), EFAULT);
	CHECK_OK(ioctl(fd, KDSKBMODE, mode));

	CHECK_OK(ioctl(fd, KDGKBMETA, &meta));
	CHECK_EQ(meta, 4);
	CHECK_OK(ioctl(fd, KDSKBMETA, 3));
	CHECK_OK(ioctl(fd, KDGKBMETA, &now));
	CHECK_EQ(now, 3);
	CHECK_ERR(ioctl(fd, KDSKBMETA, 0), EINVAL);
	CHECK_OK(ioctl(fd, KDSKBMETA, meta));

	unsigned char type = 0;
	CHECK_OK(ioctl(fd, KDGKBTYPE, &type));
	CHECK_EQ(type, 2);
}

static void entries_round_trip(int fd)
{
	CHECK_EQ(get_entry(fd, 0, 30), 0x0B61);
	CHECK_EQ(get_entry(fd, 1, 30), 0x0B41);
	CHECK_EQ(get_entry(fd, 3, 0), 0x027F);
	CHECK_EQ(get_entry(fd, 3, 7), 0x0200);
	CHECK_OK(set_entry(fd, 0, 30, 0x0B62));
	CHECK_EQ(get_entry(fd, 0, 30), 0x0B62);
	CHECK_OK(set_entry(fd, 0, 30, 0x0B61));
	CHECK_EQ(get_entry(fd, 0, 30), 0x0B61);
	CHECK_ERR(set_entry(fd, 0, 30, 0x0314), EINVAL);
	/* Entry 0 with a valid value checks only. */
	CHECK_OK(set_entry(fd, 0, 0, 0x0B61));
	CHECK_EQ(get_entry(fd, 0, 0), 0x0200);
	CHECK_ERR(ioctl(fd, KDGKBENT, bad_pointer), EFAULT);
	CHECK_ERR(ioctl(fd, KDSKBENT, NULL), EFAULT);
}

static void strings_round_trip(int fd)
{
	static struct kbsentry s;
	memset(&s, 0, sizeof(s));
	s.kb_func = 0;
	CHECK_OK(ioctl(fd, KDGKBSENT, &s));
	CHECK(strcmp((char *)s.kb_string, "\033[[A") == 0);
	strcpy((char *)s.kb_string, "a longer string for F1");
	CHECK_OK(ioctl(fd, KDSKBSENT, &s));
	memset(s.kb_string, 0, sizeof(s.kb_string));
	CHECK_OK(ioctl(fd, KDGKBSENT, &s));
	CHECK(strcmp((char *)s.kb_string, "a longer string for F1") == 0);
	s.kb_func = 1;
	CHECK_OK(ioctl(fd, KDGKBSENT, &s));
	CHECK(strcmp((char *)s.kb_string, "\033[[B") == 0);
	/* 511 characters, the most a slot holds, read back whole; slot 29
	 * gets its own string back after. */
	static struct kbsentry saved29;
	memset(&saved29, 0, sizeof(saved29));
	saved29.kb_func = 29;
	CHECK_OK(ioctl(fd, KDGKBSENT, &saved29));
	CHECK(strcmp((char *)saved29.kb_string, "\033[P") == 0);
	s.kb_func = 29;
	memset(s.kb_string, 'k', 511);
	s.kb_string[511] = 0;
	CHECK_OK(ioctl(fd, KDSKBSENT, &s));
	memset(s.kb_string, 0, sizeof(s.kb_string));
	CHECK_OK(ioctl(fd, KDGKBSENT, &s));
	CHECK(strlen((char *)s.kb_string) == 511 && s.kb_string[510] == 'k');
	CHECK_OK(ioctl(fd, KDSKBSENT, &saved29));
	memset(s.kb_string, 0, sizeof(s.kb_string));
	CHECK_OK(ioctl(fd, KDGKBSENT, &s));
	CHECK(strcmp((char *)s.kb_string, "\033[P") == 0);
	s.kb_func = 0;
	strcpy((char *)s.kb_string, "\033[[A");
	CHECK_OK(ioctl(fd, KDSKBSENT, &s));
	memset(s.kb_string, 0, sizeof(s.kb_string));
	CHECK_OK(ioctl(fd, KDGKBSENT, &s));
	CHECK(strcmp((char *)s.kb_string, "\033[[A") == 0);
	CHECK_ERR(ioctl(fd, KDGKBSENT, bad_pointer), EFAULT);
}

static void accents_round_trip(int fd)
{
	static struct kbdiacrsuc saved, uc;
	static struct kbdiacrs eight;
	CHECK_OK(ioctl(fd, KDGKBDIACRUC, &saved));
	CHECK_EQ(saved.kb_cnt, 68u);
	CHECK(saved.kbdiacruc[23].diacr == '\'' && saved.kbdiacruc[23].base == 'e' &&
	      saved.kbdiacruc[23].result == 0xE9);
	CHECK_OK(ioctl(fd, KDGKBDIACR, &eight));
	CHECK_EQ(eight.kb_cnt, 68u);
	CHECK(eight.kbdiacr[23].diacr == '\'' && eight.kbdiacr[23].base == 'e' && eight.kbdiacr[23].result == 0xE9);

	/* 255 entries is the most a set takes. */
	for (int i = 0; i < 256; i++)
		eight.kbdiacr[i] = (struct kbdiacr){'x', (unsigned char)i, 'y'};
	eight.kb_cnt = 256;
	CHECK_ERR(ioctl(fd, KDSKBDIACR, &eight), EINVAL);
	eight.kb_cnt = 255;
	CHECK_OK(ioctl(fd, KDSKBDIACR, &eight));
	CHECK_OK(ioctl(fd, KDGKBDIACRUC, &uc));
	CHECK_EQ(uc.kb_cnt, 255u);
	CHECK(uc.kbdiacruc[254].base == 254 && uc.kbdiacruc[254].result == 'y');
	uc.kb_cnt = 0;
	CHECK_OK(ioctl(fd, KDSKBDIACRUC, &uc));
	CHECK_OK(ioctl(fd, KDGKBDIACRUC, &uc));
	CHECK_EQ(uc.kb_cnt, 0u);
	CHECK_ERR(ioctl(fd, KDSKBDIACRUC, bad_pointer), EFAULT);
	CHECK_ERR(ioctl(fd, KDGKBDIACR, bad_pointer), EFAULT);
	CHECK_OK(ioctl(fd, KDSKBDIACRUC, &saved));
	CHECK_OK(ioctl(fd, KDGKBDIACRUC, &uc));
	CHECK_EQ(uc.kb_cnt, 68u);
}

static void leds_round_trip(int fd)
{
	unsigned char saved = 0xFF, now = 0;
	CHECK_OK(ioctl(fd, KDGKBLED, &saved));
	CHECK_ERR(ioctl(fd, KDSKBLED, 0x08), EINVAL);
	CHECK_OK(ioctl(fd, KDSKBLED, 0x75));
	CHECK_OK(ioctl(fd, KDGKBLED, &now));
	CHECK_EQ(now, 0x75);
	CHECK_OK(ioctl(fd, KDSKBLED, saved));
	CHECK_OK(ioctl(fd, KDGETLED, &now));
	CHECK_OK(ioctl(fd, KDSETLED, 3));
	CHECK_OK(ioctl(fd, KDSETLED, 8));
	CHECK_ERR(ioctl(fd, KDGKBLED, bad_pointer), EFAULT);
	CHECK_ERR(ioctl(fd, KDGETLED, bad_pointer), EFAULT);
}

static void keycodes_and_signals(int fd)
{
	/* The AT keyboard of the test machine answers first: scancode 0x1E
	 * of its table is keycode 30 (A). A scancode past its 512 entries is
	 * no attached keyboard's. */
	struct kbkeycode k = {0x1E, 0};
	CHECK_OK(ioctl(fd, KDGETKEYCODE, &k));
	CHECK_EQ(k.keycode, 30u);
	k = (struct kbkeycode){0x1E, 0};
	CHECK_OK(ioctl(fd, KDSETKEYCODE, &k));
	CHECK_OK(ioctl(fd, KDGETKEYCODE, &k));
	CHECK_EQ(k.keycode, 0u);
	k = (struct kbkeycode){0x1E, 30};
	CHECK_OK(ioctl(fd, KDSETKEYCODE, &k));
	CHECK_OK(ioctl(fd, KDGETKEYCODE, &k));
	CHECK_EQ(k.keycode, 30u);
	k = (struct kbkeycode){0x10000, 0};
	CHECK_ERR(ioctl(fd, KDGETKEYCODE, &k), EINVAL);
	CHECK_ERR(ioctl(fd, KDGETKEYCODE, bad_pointer), EFAULT);
	CHECK_ERR(ioctl(fd, KDSIGACCEPT, SIGKILL), EINVAL);
	CHECK_ERR(ioctl(fd, KDSIGACCEPT, 65), EINVAL);
	CHECK_ERR(ioctl(fd, KDSIGACCEPT, 0), EINVAL);
	CHECK_OK(ioctl(fd, KDSIGACCEPT, SIGWINCH));
}

/* Not the caller's controlling terminal and no right to configure
 * terminals: reading works, changing does not. */
static void changes_need_the_right(int fd)
{
	pid_t child = fork();
	if (child == 0) {
		int bad = 0;
		if (drop_effective(CAP_SYS_TTY_CONFIG_BIT) != 0)
			_exit(2);
		int mode = -1;
		if (ioctl(fd, KDGKBMODE, &mode) != 0)
			bad |= 1;
		errno = 0;
		if (ioctl(fd, KDSKBMODE, mode) != -1 || errno != EPERM)
			bad |= 2;
		errno = 0;
		if (set_entry(fd, 0, 30, 0x0B61) != -1 || errno != EPERM)
			bad |= 4;
		static struct kbsentry s;
		errno = 0;
		if (ioctl(fd, KDSKBSENT, &s) != -1 || errno != EPERM)
			bad |= 8;
		static struct kbdiacrs d;
		errno = 0;
		if (ioctl(fd, KDSKBDIACR, &d) != -1 || errno != EPERM)
			bad |= 16;
		errno = 0;
		if (ioctl(fd, KDSKBLED, 0) != -1 || errno != EPERM)
			bad |= 32;
		errno = 0;
		if (ioctl(fd, KDSETLED, 8) != -1 || errno != EPERM)
			bad |= 64;
		struct kbkeycode k = {0x1E, 30};
		errno = 0;
		if (ioctl(fd, KDSETKEYCODE, &k) != -1 || errno != EPERM)
			bad |= 128;
		errno = 0;
		if (ioctl(fd, KDSIGACCEPT, SIGWINCH) != -1 || errno != EPERM)
			bad |= 256;
		if (get_entry(fd, 0, 30) != 0x0B61)
			bad |= 512;
		/* The meta mode needs no right. */
		int meta = -1;
		if (ioctl(fd, KDGKBMETA, &meta) != 0 || ioctl(fd, KDSKBMETA, meta) != 0)
			bad |= 1024;
		static struct kbdiacrsuc uc;
		errno = 0;
		if (ioctl(fd, KDSKBDIACRUC, &uc) != -1 || errno != EPERM)
			bad |= 2048;
		struct kbd_repeat rate = {250, 33};
		errno = 0;
		if (ioctl(fd, KDKBDRATE, &rate) != -1 || errno != EPERM)
			bad |= 4096;
		if (bad)
			fprintf(stderr, "keyboard: unprivileged checks failed: %#x\n", bad);
		_exit(bad ? 1 : 0);
	}
	int status = 0;
	CHECK(waitpid(child, &status, 0) == child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	const char *path = "/tmp/kbd-tty1";
	unlink(path);
	CHECK_OK(mknod(path, S_IFCHR | 0600, makedev(4, 1)));
	int fd = open(path, O_RDWR | O_NOCTTY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		modes_round_trip(fd);
		entries_round_trip(fd);
		strings_round_trip(fd);
		accents_round_trip(fd);
		leds_round_trip(fd);
		keycodes_and_signals(fd);
		changes_need_the_right(fd);
		close(fd);
	}
	unlink(path);
	return check_failures != 0;
}
