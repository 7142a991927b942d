/*
 * The quality-of-service class devices: each open file holds one request
 * of its class for as long as it stays open. Covered: the targets with no
 * request set; two holders and the smaller latency winning, then each
 * close restoring the one before; the largest throughput winning; a write
 * of four bytes taken raw and any other length as hexadecimal text (with
 * "0x" and a line end), so a four-character text is a raw value; bad text
 * and unreadable buffers refused with nothing changed; reads through the
 * file position; seeks without effect; and the trace events of a change.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "check.h"
#include "trace_files.h"

#define CPU_DMA "/dev/cpu_dma_latency"
#define NET_LAT "/dev/network_latency"
#define NET_TPUT "/dev/network_throughput"
#define NO_CONSTRAINT 2000000000

/* Makes the class's node from the number its misc device was given. */
static void make_node(const char *name)
{
	char path[96], text[32];
	snprintf(path, sizeof(path), "/dev/%s", name);
	struct stat st;
	if (stat(path, &st) == 0)
		return;
	snprintf(path, sizeof(path), "/sys/class/misc/%s/dev", name);
	unsigned int major = 0, minor = 0;
	CHECK(read_file(path, text, sizeof(text)) > 0);
	CHECK_EQ(sscanf(text, "%u:%u", &major, &minor), 2);
	CHECK_EQ(major, 10);
	snprintf(path, sizeof(path), "/dev/%s", name);
	CHECK_OK(mknod(path, S_IFCHR | 0600, makedev(major, minor)));
}

static int open_class(const char *path)
{
	int fd = open(path, O_RDWR);
	if (fd < 0)
		printf("open %s: errno %d\n", path, errno);
	CHECK(fd >= 0);
	return fd;
}

/* The class's aggregate as the file gives it, from position 0. */
static int32_t target_of(int fd)
{
	int32_t v = -12345;
	CHECK_EQ(pread(fd, &v, sizeof(v), 0), (long)sizeof(v));
	return v;
}

static void put_raw(int fd, int32_t v) { CHECK_EQ(write(fd, &v, sizeof(v)), (long)sizeof(v)); }

static void put_text(int fd, const char *text) { CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text)); }

static void targets_without_requests(void)
{
	static const struct {
		const char *path;
		int32_t want;
	} classes[] = {{CPU_DMA, NO_CONSTRAINT}, {NET_LAT, NO_CONSTRAINT}, {NET_TPUT, 0}};
	for (size_t i = 0; i < sizeof(classes) / sizeof(classes[0]); i++) {
		/* The opener's own request stands at the default. */
		int fd = open_class(classes[i].path);
		if (fd < 0)
			continue;
		CHECK_EQ(target_of(fd), classes[i].want);
		close(fd);
	}
}

static void the_smallest_latency_holds_until_its_file_closes(void)
{
	int a = open_class(CPU_DMA), b = open_class(CPU_DMA);
	if (a < 0 || b < 0)
		return;
	put_raw(a, 100);
	CHECK_EQ(target_of(b), 100);
	put_raw(b, 50);
	CHECK_EQ(target_of(a), 50);
	close(b);
	CHECK_EQ(target_of(a), 100);
	close(a);
	int c = open_class(CPU_DMA);
	CHECK_EQ(target_of(c), NO_CONSTRAINT);
	close(c);
}

static void the_largest_throughput_wins(void)
{
	int a = open_class(NET_TPUT), b = open_class(NET_TPUT);
	if (a < 0 || b < 0)
		return;
	put_raw(a, 10);
	put_raw(b, 30);
	CHECK_EQ(target_of(a), 30);
	close(b);
	CHECK_EQ(target_of(a), 10);
	close(a);
}

static void raw_and_text_writes(void)
{
	int fd = open_class(NET_LAT);
	if (fd < 0)
		return;
	static const struct {
		const char *text;
		int32_t want;
	} texts[] = {
		{"14", 20}, {"0x14\n", 20}, {"14\n", 20}, {"0x014", 20}, {"0x1f\n", 31}, {"7", 7}, {"abcdef", 0xabcdef},
	};
	for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++) {
		put_text(fd, texts[i].text);
		if (target_of(fd) != texts[i].want)
			printf("  \"%s\": %d, expected %d\n", texts[i].text, target_of(fd), texts[i].want);
		CHECK_EQ(target_of(fd), texts[i].want);
	}
	put_raw(fd, 20);
	CHECK_EQ(target_of(fd), 20);
	/* Four characters are four bytes of a value, not text. */
	put_text(fd, "1234");
	int32_t raw;
	memcpy(&raw, "1234", sizeof(raw));
	CHECK_EQ(target_of(fd), raw);

	/* Refusals leave the request where it was. */
	put_raw(fd, 40);
	CHECK_ERR(write(fd, "zz", 2), EINVAL);
	CHECK_ERR(write(fd, "0x", 2), EINVAL);
	CHECK_ERR(write(fd, "", 0), EINVAL);
	CHECK_ERR(write(fd, "123456789abc", 12), ERANGE);
	void *gone = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(gone != MAP_FAILED);
	munmap(gone, 4096);
	CHECK_ERR(write(fd, gone, 4), EFAULT);
	CHECK_ERR(write(fd, gone, 3), EFAULT);
	CHECK_EQ(target_of(fd), 40);
	/* -1 in text is the default again. */
	put_text(fd, "-1");
	CHECK_EQ(target_of(fd), NO_CONSTRAINT);
	close(fd);
}

static void reads_follow_the_position(void)
{
	int fd = open_class(CPU_DMA);
	if (fd < 0)
		return;
	put_raw(fd, 0x01020304);
	int32_t v = 0;
	CHECK_EQ(read(fd, &v, sizeof(v)), (long)sizeof(v));
	CHECK_EQ(v, 0x01020304);
	/* At the end: nothing more, and a seek does not move the position. */
	CHECK_EQ(read(fd, &v, sizeof(v)), 0);
	CHECK_OK(lseek(fd, 0, SEEK_SET));
	CHECK_EQ(read(fd, &v, sizeof(v)), 0);
	unsigned char bytes[8] = {0};
	CHECK_EQ(pread(fd, bytes, sizeof(bytes), 2), 2);
	CHECK_EQ(bytes[0], 0x02);
	CHECK_EQ(bytes[1], 0x01);
	CHECK_EQ(pread(fd, bytes, sizeof(bytes), 4), 0);
	CHECK_EQ(pread(fd, bytes, 1, 0), 1);
	CHECK_EQ(bytes[0], 0x04);
	close(fd);
}

static int traced_fd = -1;

static void open_and_write_77(void)
{
	traced_fd = open_class(CPU_DMA);
	if (traced_fd >= 0)
		put_raw(traced_fd, 77);
}

static void changes_are_traced(void)
{
	clear_trace();
	CHECK_EQ(write_file(T "events/power/pm_qos_add_request/enable", "1"), 0);
	CHECK_EQ(write_file(T "events/power/pm_qos_update_request/enable", "1"), 0);
	expect_piped(T "events/power/pm_qos_update_target/enable", open_and_write_77,
		     (const char *const[]){"pm_qos_add_request: pm_qos_class=CPU_DMA_LATENCY value=-1",
					   "pm_qos_update_target: action=ADD_REQ prev_value=2000000000 "
					   "curr_value=2000000000",
					   "pm_qos_update_request: pm_qos_class=CPU_DMA_LATENCY value=77",
					   "pm_qos_update_target: action=UPDATE_REQ prev_value=2000000000 curr_value=77",
					   NULL});
	CHECK_EQ(write_file(T "events/power/pm_qos_add_request/enable", "0"), 0);
	CHECK_EQ(write_file(T "events/power/pm_qos_update_request/enable", "0"), 0);
	if (traced_fd >= 0)
		close(traced_fd);
}

int main(void)
{
	mount_tracing();
	make_node("cpu_dma_latency");
	make_node("network_latency");
	make_node("network_throughput");
	if (check_failures)
		return 1;
	targets_without_requests();
	the_smallest_latency_holds_until_its_file_closes();
	the_largest_throughput_wins();
	raw_and_text_writes();
	reads_follow_the_position();
	changes_are_traced();
	return check_failures ? 1 : 0;
}
