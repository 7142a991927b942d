/*
 * The memory devices' privileges and limits and the random devices'
 * requests, as root and as an unprivileged user: raw I/O for mem and port,
 * mem's seek limit, port's last port, a shared mapping of zero across
 * fork, splicing into null, a debugger's access to a mapping of mem, and
 * the entropy requests that need the administration capability.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"
#include "trace_files.h"

/* The random devices' requests. */
#define RNDGETENTCNT 0x80045200
#define RNDADDTOENTCNT 0x40045201
#define RNDADDENTROPY 0x40085203
#define RNDZAPENTCNT 0x5204
#define RNDCLEARPOOL 0x5206

static void make_node(const char *path, unsigned int minor)
{
	unlink(path);
	CHECK_OK(mknod(path, S_IFCHR | 0666, makedev(1, minor)));
}

/* Runs fn in a child that has given up root; its checks count there. */
static void as_nobody(void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the parent's count is not the child's */
		if (setgid(65534) || setuid(65534)) {
			printf("could not become nobody: errno %d\n", errno);
			fflush(stdout);
			_exit(1);
		}
		fn();
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static void nobody_is_refused(void)
{
	CHECK_ERR(open("/tmp/mem", O_RDONLY), EPERM);
	CHECK_ERR(open("/tmp/port", O_RDONLY), EPERM);

	int fd = open("/dev/urandom", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	int bits = -1;
	CHECK_OK(ioctl(fd, RNDGETENTCNT, &bits));
	CHECK(bits >= 0 && bits <= 4096);
	int add = 8;
	CHECK_ERR(ioctl(fd, RNDADDTOENTCNT, &add), EPERM);
	int info[3] = {8, 4, 0x12345678};
	CHECK_ERR(ioctl(fd, RNDADDENTROPY, info), EPERM);
	CHECK_ERR(ioctl(fd, RNDZAPENTCNT), EPERM);
	CHECK_ERR(ioctl(fd, RNDCLEARPOOL), EPERM);
	unsigned char buf[32];
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long)sizeof(buf));
	close(fd);
}

static void root_requests(void)
{
	int fd = open("/dev/random", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	/* Credits approach the pool size: a huge one fills it, never past
	 * it. The credit itself may send a push of surplus to the output
	 * pools (64 bits each) before the count is read back. */
	int bits = 0x0fffffff;
	CHECK_OK(ioctl(fd, RNDADDTOENTCNT, &bits));
	CHECK_OK(ioctl(fd, RNDGETENTCNT, &bits));
	CHECK(bits >= 3072 && bits <= 4096);
	unsigned char buf[1000];
	long n = read(fd, buf, sizeof(buf));
	CHECK(n > 0 && n <= 512);
	int info[3] = {-1, 4, 0};
	CHECK_ERR(ioctl(fd, RNDADDENTROPY, info), EINVAL);
	CHECK_OK(ioctl(fd, RNDCLEARPOOL));
	CHECK_OK(ioctl(fd, RNDGETENTCNT, &bits));
	CHECK(bits < 100);
	CHECK_ERR(ioctl(fd, 0x5207), EINVAL);
	CHECK_ERR(ioctl(fd, RNDGETENTCNT, (void *)8), EFAULT);
	close(fd);
}

/* The processor's physical address width as /proc/cpuinfo gives it
 * ("address sizes : N bits physical"), or 0 when it cannot be read. */
static unsigned int physical_address_bits(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	static char text[16384];
	if (slurp("/proc/cpuinfo", text, sizeof(text)) <= 0)
		return 0;
	const char *line = strstr(text, "address sizes");
	const char *colon = line ? strchr(line, ':') : NULL;
	unsigned int bits;
	if (!colon || sscanf(colon + 1, "%u bits physical", &bits) != 1)
		return 0;
	return bits;
}

/* RAM above the first megabyte may not be mapped, also not through an
 * offset whose frame number has bits set past the physical address width
 * or past the 46 address bits a page-table entry holds: the entry would
 * drop those bits and map the RAM page itself. */
static void mapping_past_the_address_width_is_refused(int fd)
{
	const unsigned long long ram = 0x200000;
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)ram) == MAP_FAILED && errno == EPERM);
	const unsigned int entry_bits = 46;
	unsigned int width = physical_address_bits();
	CHECK(width >= 32 && width <= 52);
	if (width == 0 || width > entry_bits)
		width = entry_bits;
	static const unsigned int high_bits[] = {40, 46, 47, 52, 62};
	for (unsigned int i = 0; i < sizeof(high_bits) / sizeof(high_bits[0]); i++) {
		/* Offsets within the width may be mapped: not this test's case. */
		if (high_bits[i] < width)
			continue;
		const unsigned long long offset = (1ULL << high_bits[i]) | ram;
		void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, (off_t)offset);
		if (p != MAP_FAILED) {
			printf("mapping at %#llx was allowed\n", offset);
			munmap(p, 4096);
		}
		CHECK(p == MAP_FAILED && errno == EINVAL);
	}
}

static int uuid_is_version_4(const char *u)
{
	return strlen(u) == 36 && u[8] == '-' && u[13] == '-' && u[18] == '-' && u[23] == '-' && u[14] == '4' &&
	       strchr("89ab", u[19]) != NULL;
}

/* The files of /proc/sys/kernel/random: the boot identifier stays, uuid
 * is new on every read, and the wake-up thresholds keep to their bounds. */
static void random_sysctl_files(void)
{
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	struct stat st;
	CHECK_OK(stat("/proc/sys/kernel/random", &st));
	CHECK_EQ(st.st_mode & 07777, 0555);

	char a[64], b[64];
	CHECK(slurp_line("/proc/sys/kernel/random/boot_id", a, sizeof(a)) == 36);
	CHECK(slurp_line("/proc/sys/kernel/random/boot_id", b, sizeof(b)) == 36);
	CHECK(strcmp(a, b) == 0);
	CHECK(uuid_is_version_4(a));
	CHECK(slurp_line("/proc/sys/kernel/random/uuid", a, sizeof(a)) == 36);
	CHECK(slurp_line("/proc/sys/kernel/random/uuid", b, sizeof(b)) == 36);
	CHECK(strcmp(a, b) != 0);
	CHECK(uuid_is_version_4(a) && uuid_is_version_4(b));

	static const struct {
		const char *name, *value;
		int err;
	} writes[] = {
		{"read_wakeup_threshold", "7\n", EINVAL},   {"read_wakeup_threshold", "1025\n", EINVAL},
		{"read_wakeup_threshold", "1024\n", 0},     {"read_wakeup_threshold", "64\n", 0},
		{"write_wakeup_threshold", "-1\n", EINVAL}, {"write_wakeup_threshold", "4097\n", EINVAL},
		{"write_wakeup_threshold", "0\n", 0},       {"write_wakeup_threshold", "896\n", 0},
	};
	char path[96];
	for (unsigned int i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		snprintf(path, sizeof(path), "/proc/sys/kernel/random/%s", writes[i].name);
		int err = write_text_error(path, writes[i].value);
		if (err != writes[i].err)
			printf("%s <- %s: errno %d\n", writes[i].name, writes[i].value, err);
		CHECK_EQ(err, writes[i].err);
	}
	CHECK(slurp_line("/proc/sys/kernel/random/read_wakeup_threshold", a, sizeof(a)) > 0);
	CHECK(strcmp(a, "64") == 0);
	CHECK(slurp_line("/proc/sys/kernel/random/write_wakeup_threshold", a, sizeof(a)) > 0);
	CHECK(strcmp(a, "896") == 0);
	CHECK_EQ(write_text_error("/proc/sys/kernel/random/entropy_avail", "5\n"), EACCES);
}

static void read_urandom(void)
{
	int fd = open("/dev/urandom", O_RDONLY);
	CHECK(fd >= 0);
	unsigned char buf[16];
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long)sizeof(buf));
	close(fd);
}

/* The driver's trace events (system "random"): listed, laid out as user
 * space reads them, and a urandom read reported in bits. */
static void random_events(void)
{
	mount_tracing();
	static const char *const names[] = {
		"add_device_randomness", "mix_pool_bytes", "mix_pool_bytes_nolock", "credit_entropy_bits",
		"push_to_pool", "debit_entropy", "add_input_randomness", "add_disk_randomness",
		"xfer_secondary_pool", "get_random_bytes", "get_random_bytes_arch", "extract_entropy",
		"extract_entropy_user", "random_read", "urandom_read",
	};
	expect_events_listed("random", names, sizeof(names) / sizeof(names[0]));
	static const struct event_format formats[] = {
		{"credit_entropy_bits", "\tfield:const char * pool_name;\toffset:8;\tsize:8;\tsigned:0;\n"
					"\tfield:int bits;\toffset:16;\tsize:4;\tsigned:1;\n"
					"\tfield:int entropy_count;\toffset:20;\tsize:4;\tsigned:1;\n"
					"\tfield:int entropy_total;\toffset:24;\tsize:4;\tsigned:1;\n"
					"\tfield:unsigned long IP;\toffset:32;\tsize:8;\tsigned:0;\n"},
		{"credit_entropy_bits", "print fmt: \"%s pool: bits %d entropy_count %d entropy_total %d caller %pF\""},
		{"add_disk_randomness", "\tfield:dev_t dev;\toffset:8;\tsize:4;\tsigned:0;\n"},
		{"random_read", "print fmt: \"got_bits %d still_needed_bits %d blocking_pool_entropy_left %d "
				"input_entropy_left %d\""},
	};
	expect_formats("random", formats, sizeof(formats) / sizeof(formats[0]));
	static const char *const urandom_lines[] = {"urandom_read: got_bits 128 nonblocking_pool_entropy_left ", NULL};
	expect_piped(T "events/random/urandom_read/enable", read_urandom, urandom_lines);
}

static void mem_and_port_limits(void)
{
	int fd = open("/tmp/mem", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		unsigned char buf[16];
		CHECK_EQ(read(fd, buf, sizeof(buf)), (long)sizeof(buf));
		/* The top 4095 positions would read as errors. */
		CHECK_EQ(lseek(fd, (off_t)0xfffffffffffff000ULL, SEEK_SET), (off_t)0xfffffffffffff000ULL);
		CHECK_ERR(lseek(fd, (off_t)0xfffffffffffff001ULL, SEEK_SET), EOVERFLOW);
		/* The first page can be mapped. */
		void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
		CHECK(p != MAP_FAILED);
		if (p != MAP_FAILED)
			munmap(p, 4096);
		mapping_past_the_address_width_is_refused(fd);
		close(fd);
	}

	fd = open("/tmp/port", O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		char buf[10];
		CHECK_EQ(lseek(fd, 65530, SEEK_SET), 65530);
		CHECK_EQ(read(fd, buf, sizeof(buf)), 6);
		CHECK_EQ(lseek(fd, 0, SEEK_CUR), 65536);
		close(fd);
	}
}

/* null takes a pipe's buffers whole and discards them. */
static void splice_into_null(void)
{
	int fd = open("/dev/null", O_WRONLY);
	CHECK(fd >= 0);
	int p[2];
	CHECK_OK(pipe2(p, O_NONBLOCK));
	if (fd < 0)
		return;
	static char data[10000];
	memset(data, 'n', sizeof(data));
	CHECK_EQ(write(p[1], data, sizeof(data)), (long)sizeof(data));
	CHECK_EQ(splice(p[0], NULL, fd, NULL, 4000, 0), 4000);
	CHECK_EQ(splice(p[0], NULL, fd, NULL, sizeof(data), 0), (long)sizeof(data) - 4000);
	char c;
	CHECK_ERR(read(p[0], &c, 1), EAGAIN);
	/* An empty pipe whose writer is gone gives end of file. */
	close(p[1]);
	CHECK_EQ(splice(p[0], NULL, fd, NULL, 100, 0), 0);
	close(p[0]);
	close(fd);
}

/* Reads two pages of mem at phys through a mapping of them and through
 * /proc/self/mem, as a debugger would, across the page boundary, and
 * compares what both show. */
static void read_mapping_as_a_debugger(int fd, int self, off_t phys)
{
	const unsigned char *p = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, phys);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	unsigned char buf[64];
	memset(buf, 0x5a, sizeof(buf));
	off_t at = (off_t)(uintptr_t)(p + 4096 - 32);
	CHECK_EQ(pread(self, buf, sizeof(buf), at), (long)sizeof(buf));
	CHECK(memcmp(buf, p + 4096 - 32, sizeof(buf)) == 0);
	munmap((void *)p, 8192);
}

/* The first reserved range of the firmware's memory map of at least two
 * pages past the first megabyte (the firmware's tables at the top of RAM,
 * on a PC), or 0. */
static off_t reserved_above_first_megabyte(void)
{
	off_t found = 0;
	for (int i = 0; !found; i++) {
		char path[64], text[32];
		unsigned long start, end;
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/type", i);
		if (slurp_line(path, text, sizeof(text)) <= 0)
			break;
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/start", i);
		CHECK(slurp_line(path, text, sizeof(text)) > 0);
		start = strtoul(text, NULL, 16);
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/end", i);
		CHECK(slurp_line(path, text, sizeof(text)) > 0);
		end = strtoul(text, NULL, 16);
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/type", i);
		slurp_line(path, text, sizeof(text));
		if (!strcmp(text, "reserved") && start >= 0x100000 && end - start + 1 >= 8192 && !(start & 4095))
			found = (off_t)start;
	}
	return found;
}

/* A mapping of mem has no pages to look up: /proc/PID/mem reaches it
 * through the mapping's access operation. The BIOS area at 0xF0000 is in
 * the first megabyte, always readable; a reserved range between RAM is
 * left out of the kernel's direct mapping and must be mapped afresh. */
static void mem_mapping_reached_by_a_debugger(void)
{
	int mounted = test_mount_unless("/proc/self", "/proc", 0555, "proc");
	mounted |= test_mount_unless("/sys/firmware", "/sys", 0555, "sysfs");
	int fd = open("/tmp/mem", O_RDONLY);
	CHECK(fd >= 0);
	int self = open("/proc/self/mem", O_RDONLY);
	CHECK(self >= 0);
	if (fd >= 0 && self >= 0) {
		read_mapping_as_a_debugger(fd, self, 0xf0000);
		off_t reserved = reserved_above_first_megabyte();
		CHECK(reserved != 0);
		if (reserved)
			read_mapping_as_a_debugger(fd, self, reserved);
	}
	if (self >= 0)
		close(self);
	if (fd >= 0)
		close(fd);
	if (mounted)
		CHECK_EQ(test_unmount_all(), 0);
}

static void shared_zero_mapping(void)
{
	int fd = open("/dev/zero", O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	volatile int *priv = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	volatile int *shared = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	int shared_errno = errno;
	close(fd);
	CHECK(priv != MAP_FAILED);
	if (priv == MAP_FAILED)
		return;
	/* A shared zero mapping is backed by a tmpfs object. */
	if (shared == MAP_FAILED)
		printf("memdevs: shared /dev/zero mapping refused (errno %d)\n", shared_errno);
	CHECK(shared != MAP_FAILED);
	pid_t pid = fork();
	if (pid == 0) {
		if (shared != MAP_FAILED)
			shared[10] = 42;
		priv[10] = 42;
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (shared != MAP_FAILED)
		CHECK_EQ(shared[10], 42);
	CHECK_EQ(priv[10], 0);
}

int main(void)
{
	mkdir("/tmp", 0777);
	make_node("/tmp/mem", 1);
	make_node("/tmp/port", 4);
	root_requests();
	random_sysctl_files();
	random_events();
	mem_and_port_limits();
	shared_zero_mapping();
	splice_into_null();
	mem_mapping_reached_by_a_debugger();
	as_nobody(nobody_is_refused);
	unlink("/tmp/mem");
	unlink("/tmp/port");
	return check_result();
}
