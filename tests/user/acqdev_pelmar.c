/*
 * The pelmar digital-I/O driver as a loaded module, driven through the
 * test-only stand-in for the acqdev core (debugfs acqdev/control) and a
 * simulated board whose chip shows its register traffic (debugfs
 * kmt_pelmar_board). Plain I/O bases are ones nothing on the machine
 * decodes (0x300-0x30b), or taken ones that must never be written.
 * Unloading leaves no I/O region, interrupt or file behind.
 *
 * Runs before module_loading, which switches module loading off.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "test_modules.h"
#include "test_mounts.h"
#include "kernel_log.h"

#define DEBUGFS "/sys/kernel/debug"
#define CONTROL DEBUGFS "/acqdev/control"
#define BOARD DEBUGFS "/kmt_pelmar_board"

/* acqdev's trigger sources and configuration operations. */
enum { TRIG_NONE = 0x01, TRIG_NOW = 0x02, TRIG_FOLLOW = 0x04, TRIG_TIMER = 0x10, TRIG_COUNT = 0x20, TRIG_EXT = 0x40 };
enum { DIO_INPUT = 0, DIO_OUTPUT = 1, DIO_QUERY = 2 };

static int control = -1;
static char answer[8192];

/* Runs one command of the core's control file: 0 or the errno; its answer
 * is left in `answer`. */
static int ctl(const char *fmt, ...)
{
	char cmd[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(cmd, sizeof(cmd), fmt, ap);
	va_end(ap);
	memset(answer, 0, sizeof(answer));
	errno = 0;
	int err = write(control, cmd, strlen(cmd)) == (ssize_t)strlen(cmd) ? 0 : errno;
	if (pread(control, answer, sizeof(answer) - 1, 0) < 0)
		answer[0] = '\0';
	return err;
}

static char board_text[1024];

static const char *board(void)
{
	memset(board_text, 0, sizeof(board_text));
	int fd = open(BOARD, O_RDONLY);
	if (fd < 0)
		return "(no board file)";
	if (read(fd, board_text, sizeof(board_text) - 1) < 0)
		board_text[0] = '\0';
	close(fd);
	return board_text;
}

static int board_cmd(const char *cmd)
{
	int fd = open(BOARD, O_WRONLY);
	if (fd < 0)
		return errno;
	int err = write(fd, cmd, strlen(cmd)) == (ssize_t)strlen(cmd) ? 0 : errno;
	close(fd);
	return err;
}

/* Whether the board's text holds `what`. */
static int board_says(const char *what)
{
	return strstr(board(), what) != NULL;
}

static char file_text[65536];

static int file_has(const char *path, const char *needle)
{
	memset(file_text, 0, sizeof(file_text));
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	long total = 0, n;
	while ((n = read(fd, file_text + total, sizeof(file_text) - 1 - total)) > 0)
		total += n;
	close(fd);
	return strstr(file_text, needle) != NULL;
}



/* Which device number the last attach answered. */
static int attached_device(void)
{
	int n = -1;
	sscanf(answer, "device %d", &n);
	return n;
}

#define EXPECT_ANSWER(text)                                                         \
	do {                                                                        \
		CHECK(strstr(answer, text) != NULL);                                \
		if (!strstr(answer, text))                                          \
			printf("  answer '%s', expected '%s'\n", answer, text);     \
	} while (0)

#define EXPECT_BOARD(text)                                                          \
	do {                                                                        \
		CHECK(board_says(text));                                            \
		if (!strstr(board_text, text))                                      \
			printf("  board '%s', expected '%s'\n", board_text, text);  \
	} while (0)

/* Attach options: how many subdevices, which of them are used, and what
 * the reserved regions are afterwards. */
static void check_attach_options(void)
{
	static const struct {
		const char *options;
		int err;
		int subdevices;
		const char *types; /* each subdevice's type, one character each */
	} cases[] = {
		{"0x300 0x304 0", 0, 2, "55"},
		{"0x300 0x304 0 0x308", 0, 2, "55"},
		{"0x308", 0, 1, "5"},
		{"0", EINVAL, 0, ""},
		{"0 0x300", EINVAL, 0, ""},
		{"", EINVAL, 0, ""},
		/* Taken by the keyboard, crossing dma1 and pic1, past the end of
		 * the port space, negative: unused, and never written. */
		{"0x60 0x300", 0, 2, "05"},
		{"0x1e 0xfffe 0x10000 -4", 0, 4, "0000"},
		/* The option is a 32-bit word. */
		{"0xffffffff", 0, 1, "0"},
		{"0x100000000", ERANGE, 0, ""},
		{"0x30x", EINVAL, 0, ""},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = ctl("attach pelmar %s", cases[i].options);
		CHECK_EQ(err, cases[i].err);
		if (err != cases[i].err)
			printf("  case %zu: attach %s gave %d\n", i, cases[i].options, err);
		if (err)
			continue;
		int dev = attached_device();
		CHECK_EQ(ctl("show %d", dev), 0);
		char want[64];
		snprintf(want, sizeof(want), "subdevices %d\n", cases[i].subdevices);
		EXPECT_ANSWER(want);
		for (int s = 0; s < cases[i].subdevices; s++) {
			snprintf(want, sizeof(want), "%d type %c ", s, cases[i].types[s]);
			EXPECT_ANSWER(want);
		}
		CHECK_EQ(ctl("detach %d", dev), 0);
		CHECK(!file_has("/proc/ioports", ": pelmar"));
	}

	/* Every option used: 32 subdevices; a 33rd option is refused. */
	char options[600] = "";
	for (int i = 0; i < 32; i++)
		snprintf(options + strlen(options), sizeof(options) - strlen(options), " 0x%x", 0x20000 + i * 4);
	CHECK_EQ(ctl("attach pelmar%s", options), 0);
	int dev = attached_device();
	CHECK_EQ(ctl("show %d", dev), 0);
	EXPECT_ANSWER("subdevices 32\n");
	CHECK_EQ(ctl("detach %d", dev), 0);
	CHECK_EQ(ctl("attach pelmar%s 0x300", options), EINVAL);
	CHECK(!file_has("/proc/ioports", ": pelmar"));
}

/* Subdevices on plain ports: their settings, the regions they hold, and a
 * region someone else holds. */
static void check_regions(int kmsg)
{
	CHECK_EQ(ctl("attach pelmar 0"), EINVAL);
	CHECK(kernel_log_says(kmsg, "acqdev acqdev0: no devices specified"));

	CHECK_EQ(ctl("attach pelmar 0x300 0x304 0"), 0);
	int first = attached_device();
	CHECK_EQ(ctl("show %d", first), 0);
	EXPECT_ANSWER("subdevices 2\n0 type 5 flags 0x30000 chans 24 maxdata 1 range unipolar5 io_bits 0x000000 "
		      "state 0x000000 chanlist 0 cmd 0\n1 type 5 ");
	CHECK(file_has("/proc/ioports", "0300-0303 : pelmar"));
	CHECK(file_has("/proc/ioports", "0304-0307 : pelmar"));

	/* 0x300 is the first device's: the second gets only 0x308. */
	CHECK_EQ(ctl("attach pelmar 0x300 0x308"), 0);
	int second = attached_device();
	CHECK_EQ(ctl("show %d", second), 0);
	EXPECT_ANSWER("subdevices 2\n0 type 0 ");
	EXPECT_ANSWER("\n1 type 5 ");
	CHECK(file_has("/proc/ioports", "0308-030b : pelmar"));
	/* The unused subdevice takes no instruction. */
	CHECK_EQ(ctl("bits %d 0 0xff 0xff", second), EIO);
	CHECK_EQ(ctl("config %d 0 0 %d", second, DIO_OUTPUT), EIO);
	CHECK_EQ(ctl("detach %d", second), 0);
	CHECK(file_has("/proc/ioports", "0300-0303 : pelmar"));
	CHECK(!file_has("/proc/ioports", "0308-030b : pelmar"));

	/* Instructions on plain ports: the answer's form only, since nothing
	 * answers at these ports. */
	CHECK_EQ(ctl("bits %d 1 0x000100 0x000100", first), 0);
	CHECK(strncmp(answer, "bits 0x", 7) == 0);
	CHECK_EQ(ctl("show %d", first), 0);
	EXPECT_ANSWER("\n1 type 5 flags 0x30000 chans 24 maxdata 1 range unipolar5 io_bits 0x000000 state 0x000100 ");
	CHECK_EQ(ctl("config %d 0 5 %d", first, DIO_OUTPUT), 0);
	EXPECT_ANSWER("config 2 ");
	CHECK_EQ(ctl("show %d", first), 0);
	EXPECT_ANSWER("0 type 5 flags 0x30000 chans 24 maxdata 1 range unipolar5 io_bits 0x0000ff ");
	/* No interrupt on these: no command. */
	CHECK_EQ(ctl("cmdtest %d 0 2 0 64 0 4 0 32 1 1 0 1", first), EIO);
	CHECK_EQ(ctl("cmd %d 0", first), EIO);

	/* A private area that cannot be had: the attach fails and gives back
	 * the regions of the subdevices before and of the failing one. */
	CHECK_EQ(ctl("fail_spriv 2"), 0);
	CHECK_EQ(ctl("attach pelmar 0x308 0x30c"), ENOMEM);
	CHECK(!file_has("/proc/ioports", "0308-030b : pelmar"));
	CHECK(!file_has("/proc/ioports", "030c-030f : pelmar"));
	CHECK_EQ(ctl("fail_spriv 0"), 0);

	/* While a device holds pelmar it cannot be unloaded. */
	CHECK(unload("pelmar") == -1);
	CHECK_EQ(ctl("detach %d", first), 0);
	CHECK(!file_has("/proc/ioports", ": pelmar"));
}

/* Commands the core refuses before any driver sees them. */
static void check_bad_commands(void)
{
	static const struct {
		const char *cmd;
		int err;
	} cases[] = {
		{" \n", EINVAL},
		{"nonsense", EINVAL},
		{"attach", EINVAL},
		{"attach nosuchdriver 0x300", ENODEV},
		{"detach 7", ENODEV},
		{"detach 99", ENODEV},
		{"detach -1", ENODEV},
		{"show x", EINVAL},
		{"bits 0 0 1 1", ENODEV},
		{"bits 0 0 1", EINVAL},
		{"read 5 0", ENODEV},
		{"cmdtest 0 0 2 0", EINVAL},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = ctl("%s", cases[i].cmd);
		CHECK_EQ(err, cases[i].err);
		if (err != cases[i].err)
			printf("  case %zu: '%s' gave %d\n", i, cases[i].cmd, err);
	}
	/* A command longer than the file takes. */
	static char longcmd[2048];
	memset(longcmd, ' ', sizeof(longcmd) - 1);
	CHECK_EQ(ctl("%s", longcmd), EINVAL);
}

/* Channel configuration on the simulated chip: the group a channel
 * belongs to follows it, and the control word shows the groups. */
static void check_config(int dev)
{
	static const struct {
		unsigned int chanspec;
		int operation;
		int err;
		const char *answer;
		const char *control; /* the chip's control word afterwards */
	} cases[] = {
		{5, DIO_OUTPUT, 0, "config 2 0x0", "control 0x8b"},
		{8, DIO_OUTPUT, 0, "config 2 0x0", "control 0x89"},
		{16, DIO_OUTPUT, 0, "config 2 0x0", "control 0x88"},
		{23, DIO_OUTPUT, 0, "config 2 0x0", "control 0x80"},
		{0, DIO_INPUT, 0, "config 2 0x0", "control 0x90"},
		{0x10000 | 19, DIO_INPUT, 0, "config 2 0x0", "control 0x91"},
		{15, DIO_QUERY, 0, "config 2 0x1", "control 0x91"},
		{7, DIO_QUERY, 0, "config 2 0x0", "control 0x91"},
		{20, 7, EINVAL, "error -22", "control 0x91"},
		{24, DIO_OUTPUT, EINVAL, "error -22", "control 0x91"},
		{0xffff, DIO_OUTPUT, EINVAL, "error -22", "control 0x91"},
		{20, DIO_INPUT, 0, "config 2 0x0", "control 0x99"},
		{8, DIO_INPUT, 0, "config 2 0x0", "control 0x9b"},
		{5, DIO_OUTPUT, 0, "config 2 0x0", "control 0x8b"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(board_cmd("clear"), 0);
		int err = ctl("config %d 0 %u %d", dev, cases[i].chanspec, cases[i].operation);
		CHECK_EQ(err, cases[i].err);
		EXPECT_ANSWER(cases[i].answer);
		EXPECT_BOARD(cases[i].control);
		/* Only a change of direction writes, and only the control word. */
		int changes = !err && cases[i].operation != DIO_QUERY;
		EXPECT_BOARD(changes ? "writes 3:" : "writes\n");
		if (err != cases[i].err || !strstr(board_text, cases[i].control))
			printf("  case %zu: chanspec %#x operation %d\n", i, cases[i].chanspec, cases[i].operation);
	}
	CHECK_EQ(ctl("show %d", dev), 0);
	EXPECT_ANSWER("io_bits 0x0000ff ");
}

/* insn_bits on the simulated chip, port A output, B and C inputs: only
 * the ports with changed channels are written, all three are read. */
static void check_bits(int dev)
{
	CHECK_EQ(board_cmd("inputs 0x11 0x22 0x33"), 0);
	static const struct {
		unsigned int mask, bits;
		const char *writes;
		const char *data;
	} cases[] = {
		{0x000100, 0x000100, "writes 1:01\n", "bits 0x332200"},
		{0x0000ff, 0x0000a5, "writes 0:a5\n", "bits 0x3322a5"},
		{0x0f0000, 0x050000, "writes 2:05\n", "bits 0x3322a5"},
		{0xf00000, 0xffffff, "writes 2:f5\n", "bits 0x3322a5"},
		{0x010101, 0x000000, "writes 0:a4 1:00 2:f4\n", "bits 0x3322a4"},
		{0, 0xffffff, "writes\n", "bits 0x3322a4"},
		/* Channels the subdevice does not have. */
		{0xff000000, 0xff000000, "writes\n", "bits 0x3322a4"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(board_cmd("clear"), 0);
		CHECK_EQ(ctl("bits %d 0 %#x %#x", dev, cases[i].mask, cases[i].bits), 0);
		EXPECT_ANSWER(cases[i].data);
		EXPECT_BOARD(cases[i].writes);
	}
	/* The pelmar accesses all went to the chip's base. */
	EXPECT_BOARD("foreign 0 ");
	CHECK_EQ(ctl("show %d", dev), 0);
	EXPECT_ANSWER("state 0xf400a4 ");
}

/* Every combination of trigger sources: none, the allowed one, the
 * allowed one with another, another alone. Any but the allowed one alone
 * gives 1 and reduces the source. */
static void check_cmdtest(int dev)
{
	static const unsigned int allowed[5] = {TRIG_NOW, TRIG_EXT, TRIG_FOLLOW, TRIG_COUNT, TRIG_NONE};
	int wrong_answers = 0;
	for (int combo = 0; combo < 4 * 4 * 4 * 4 * 4; combo++) {
		unsigned int src[5];
		int want = 0;
		for (int k = 0, c = combo; k < 5; k++, c /= 4) {
			unsigned int choices[4] = {0, allowed[k], allowed[k] | TRIG_TIMER, TRIG_TIMER};
			src[k] = choices[c % 4];
			if (c % 4 != 1)
				want = 1;
		}
		int err = ctl("cmdtest %d 0 %u 0 %u 0 %u 0 %u 1 %u 0 1", dev, src[0], src[1], src[2], src[3], src[4]);
		int got = -1;
		unsigned int out[5] = {0};
		if (!err)
			sscanf(answer, "cmdtest %d %x %*u %x %*u %x %*u %x %*u %x", &got, &out[0], &out[1], &out[2],
			       &out[3], &out[4]);
		int ok = !err && got == want;
		for (int k = 0; k < 5; k++)
			ok = ok && out[k] == (src[k] & allowed[k]);
		if (!ok && wrong_answers++ < 5)
			printf("  sources %#x %#x %#x %#x %#x: err %d answer '%s'\n", src[0], src[1], src[2], src[3],
			       src[4], err, answer);
	}
	CHECK_EQ(wrong_answers, 0);

	/* Arguments, with the sources right: wrong ones are corrected, 3. */
	static const struct {
		const char *args; /* start, scan begin, convert, scan end, stop, channel-list length */
		int err;
		const char *answer;
	} cases[] = {
		{"0 0 0 1 0 1", 0, "cmdtest 0 0x2 0 0x40 0 0x4 0 0x20 1 0x1 0\n"},
		{"5 0 0 1 0 1", 0, "cmdtest 3 0x2 0 0x40 0 0x4 0 0x20 1 0x1 0\n"},
		{"0 9 9 0 7 1", 0, "cmdtest 3 0x2 0 0x40 0 0x4 0 0x20 1 0x1 0\n"},
		{"0 0 0 4294967295 0 1", 0, "cmdtest 3 0x2 0 0x40 0 0x4 0 0x20 1 0x1 0\n"},
		/* One channel at most, and at least one. */
		{"0 0 0 2 0 2", EINVAL, "error -22"},
		{"0 0 0 0 0 0", EINVAL, "error -22"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned int a[6];
		sscanf(cases[i].args, "%u %u %u %u %u %u", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]);
		int err = ctl("cmdtest %d 0 %u %u %u %u %u %u %u %u %u %u %u", dev, TRIG_NOW, a[0], TRIG_EXT, a[1],
			      TRIG_FOLLOW, a[2], TRIG_COUNT, a[3], TRIG_NONE, a[4], a[5]);
		CHECK_EQ(err, cases[i].err);
		EXPECT_ANSWER(cases[i].answer);
	}
}

/* The read command: each interrupt puts B << 8 | A into the buffer with
 * the end-of-scan event; a full buffer adds the overflow event. */
static void check_interrupts(int dev)
{
	CHECK(file_has("/proc/interrupts", "kmt_pelmar_board"));
	CHECK_EQ(ctl("cmd %d 0", dev), 0);
	CHECK_EQ(ctl("cmd %d 0", dev), EBUSY);
	/* All inputs: the ports read the input lines. */
	CHECK_EQ(ctl("config %d 0 0 %d", dev, DIO_INPUT), 0);
	CHECK_EQ(board_cmd("inputs 0x34 0x12 0x99"), 0);
	CHECK_EQ(board_cmd("irq"), 0);
	CHECK_EQ(ctl("read %d 0", dev), 0);
	EXPECT_ANSWER("samples 1 0x1234 events 0x1\n");
	CHECK_EQ(ctl("read %d 0", dev), 0);
	EXPECT_ANSWER("samples 0 events 0x0\n");

	CHECK_EQ(board_cmd("inputs 0x01 0x02 0"), 0);
	CHECK_EQ(board_cmd("irq"), 0);
	CHECK_EQ(board_cmd("inputs 0xff 0x80 0"), 0);
	CHECK_EQ(board_cmd("irq"), 0);
	CHECK_EQ(ctl("read %d 0", dev), 0);
	EXPECT_ANSWER("samples 2 0x0201 0x80ff events 0x1\n");

	/* 65 interrupts into 64 places. */
	for (int i = 0; i < 65; i++)
		CHECK_EQ(board_cmd("irq"), 0);
	CHECK_EQ(ctl("read %d 0", dev), 0);
	EXPECT_ANSWER("samples 64 ");
	EXPECT_ANSWER(" events 0x21\n");

	CHECK_EQ(ctl("cancel %d 0", dev), 0);
	EXPECT_ANSWER("stopped");

	/* Bad words for the board. */
	CHECK_EQ(board_cmd("inputs 1 2"), EINVAL);
	CHECK_EQ(board_cmd("inputs 1 2 3 4"), EINVAL);
	CHECK_EQ(board_cmd("inputs 1 2 256"), ERANGE);
	CHECK_EQ(board_cmd("shout"), EINVAL);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	int mounted_sys = mount("sysfs", "/sys", "sysfs", 0, NULL) == 0;
	int mounted_debugfs = mount("debugfs", DEBUGFS, "debugfs", 0, NULL) == 0;
	CHECK(mounted_debugfs || errno == EBUSY);

	int kmsg = kernel_log_open();
	CHECK(kmsg >= 0);

	/* pelmar needs the core; the board needs both. */
	CHECK(load("pelmar") == -1);
	CHECK_EQ(load("kmt_acqdev"), 0);
	CHECK_EQ(load("pelmar"), 0);
	CHECK_EQ(load("kmt_pelmar_board"), 0);
	control = open(CONTROL, O_RDWR);
	CHECK(control >= 0);
	if (control < 0)
		return check_result();

	check_bad_commands();
	check_attach_options();
	check_regions(kmsg);

	CHECK_EQ(ctl("attach kmt_pelmar_board 0x1000"), 0);
	int dev = attached_device();
	/* Set up: all inputs, control word written once. */
	EXPECT_BOARD("control 0x9b latch 0x00 0x00 0x00 inputs 0x00 0x00 0x00 foreign 0 writes 3:9b\n");
	CHECK_EQ(ctl("show %d", dev), 0);
	EXPECT_ANSWER("0 type 5 flags 0x30000 chans 24 maxdata 1 range unipolar5 io_bits 0x000000 state 0x000000 "
		      "chanlist 1 cmd 1\n");
	/* One chip: a second board is refused. */
	CHECK_EQ(ctl("attach kmt_pelmar_board 0x2000"), EBUSY);
	check_config(dev);
	check_bits(dev);
	check_cmdtest(dev);
	check_interrupts(dev);

	/* A running command ends with the detach. */
	CHECK_EQ(ctl("cmd %d 0", dev), 0);
	CHECK(unload("kmt_pelmar_board") == -1);
	CHECK_EQ(ctl("detach %d", dev), 0);
	CHECK(!file_has("/proc/interrupts", "kmt_pelmar_board"));
	CHECK_EQ(board_cmd("irq"), ENODEV);

	/* Unloading leaves nothing behind. */
	close(control);
	CHECK_EQ(unload("kmt_acqdev") == -1 ? errno : 0, EAGAIN);
	CHECK_EQ(unload("kmt_pelmar_board"), 0);
	CHECK_EQ(unload("pelmar"), 0);
	CHECK_EQ(unload("kmt_acqdev"), 0);
	CHECK(!file_has("/proc/ioports", "pelmar"));
	CHECK(!file_has("/proc/interrupts", "kmt_pelmar_board"));
	CHECK(!file_has("/proc/modules", "pelmar"));
	CHECK(access(CONTROL, F_OK) != 0);
	CHECK(access(BOARD, F_OK) != 0);
	CHECK(access("/sys/class/acqdev", F_OK) != 0);
	CHECK(!kernel_log_says(kmsg, "WARNING"));
	close(kmsg);

	if (mounted_debugfs)
		CHECK_OK(umount(DEBUGFS));
	if (mounted_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
