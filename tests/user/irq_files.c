/*
 * The interrupt files in proc: /proc/interrupts lines its header up with
 * the number column and lists only lines with handlers or counts; the
 * default affinity refuses a mask without an online processor and keeps
 * its value; each line with a handler has its directory and files, and a
 * mask without an online processor written to smp_affinity puts the line
 * back on the default choice.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"

/* A hexadecimal mask of the first 64 processors, groups separated by commas. */
static uint64_t parse_mask(const char *text)
{
	uint64_t mask = 0;
	for (const char *p = text; *p && *p != '\n'; p++) {
		if (*p == ',')
			continue;
		int digit = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
		mask = (mask << 4) | (uint64_t)digit;
	}
	return mask;
}

static uint64_t online_mask(void)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	uint64_t mask = 0;
	/* The first process may run everywhere: its affinity is every online
	 * processor. */
	if (sched_getaffinity(1, sizeof(set), &set) != 0)
		return 0;
	for (int cpu = 0; cpu < 64; cpu++)
		if (CPU_ISSET(cpu, &set))
			mask |= 1ULL << cpu;
	return mask;
}

static const char *skip_blanks(const char *p)
{
	while (*p == ' ')
		p++;
	return p;
}

static const char *skip_word(const char *p)
{
	while (*p && *p != ' ')
		p++;
	return p;
}

/* The rest of a row after its counts: the chip's name, the hardware number
 * when the line has a domain, "-" and the flow's name when it has one, then
 * the handlers' names after two spaces. True when a handler name is there. */
static int row_names_handler(const char *p)
{
	p = skip_word(skip_blanks(p)); /* chip */
	const char *q = skip_blanks(p);
	if (*q >= '0' && *q <= '9') {
		const char *digits = q;
		while (*q >= '0' && *q <= '9')
			q++;
		if (*q == ' ' || *q == '-' || !*q)
			p = q; /* hardware number */
		else
			q = digits;
	}
	if (*p == '-')
		p = skip_word(p); /* flow name */
	q = skip_blanks(p);
	return *q != '\0' && q - p >= 2;
}

/* The header is as wide as the number column plus eight, then one
 * "CPU%-8d" column per online processor. */
static void check_interrupts_table(void)
{
	static char buf[65536];
	CHECK(slurp("/proc/interrupts", buf, sizeof(buf)) > 0);
	char *header = buf;
	char *first = strchr(buf, '\n');
	CHECK(first != NULL);
	if (!first)
		return;
	*first++ = '\0';
	size_t spaces = strspn(header, " ");
	CHECK(strncmp(header + spaces, "CPU0", 4) == 0);
	char *colon = strchr(first, ':');
	CHECK(colon != NULL);
	if (!colon)
		return;
	size_t prec = (size_t)(colon - first);
	CHECK(prec >= 3 && prec <= 10);
	CHECK_EQ(spaces, prec + 8);

	/* Every numbered row either names a handler or counted something. */
	for (char *row = first; row && *row;) {
		char *end = strchr(row, '\n');
		if (end)
			*end = '\0';
		char *endnum;
		long irq = strtol(row, &endnum, 10);
		if (endnum != row && *endnum == ':') {
			unsigned long total = 0;
			char *p = endnum + 1;
			long online = sysconf(_SC_NPROCESSORS_ONLN);
			for (long c = 0; c < online; c++)
				total += strtoul(p, &p, 10);
			int named = row_names_handler(p);
			if (!(total > 0 || named))
				printf("row of line %ld without handler or count\n", irq);
			CHECK(total > 0 || named);
		}
		row = end ? end + 1 : NULL;
	}
}

/* A line with a named handler: its directory holds the handler's. */
static int line_with_handler(void)
{
	DIR *root = opendir("/proc/irq");
	CHECK(root != NULL);
	if (!root)
		return -1;
	int found = -1;
	struct dirent *e;
	while (found < 0 && (e = readdir(root)) != NULL) {
		char *end;
		long irq = strtol(e->d_name, &end, 10);
		if (end == e->d_name || *end)
			continue;
		char path[300];
		snprintf(path, sizeof(path), "/proc/irq/%ld", irq);
		DIR *line = opendir(path);
		if (!line)
			continue;
		struct dirent *f;
		while ((f = readdir(line)) != NULL) {
			if (!strcmp(f->d_name, ".") || !strcmp(f->d_name, ".."))
				continue;
			char sub[600];
			struct stat st;
			snprintf(sub, sizeof(sub), "%s/%s", path, f->d_name);
			if (stat(sub, &st) == 0 && S_ISDIR(st.st_mode))
				found = (int)irq;
		}
		closedir(line);
	}
	closedir(root);
	return found;
}

static void check_default_affinity(void)
{
	char before[256], after[256];
	CHECK(slurp("/proc/irq/default_smp_affinity", before, sizeof(before)) > 0);
	CHECK(strchr(before, '\n') != NULL);
	/* No online processor: refused, the old value stays. */
	CHECK_ERR(put("/proc/irq/default_smp_affinity", "0\n"), EINVAL);
	CHECK(slurp("/proc/irq/default_smp_affinity", after, sizeof(after)) > 0);
	CHECK(strcmp(before, after) == 0);
	/* Writing the value back is accepted whole. */
	CHECK_EQ(put("/proc/irq/default_smp_affinity", before), (long)strlen(before));
	CHECK_ERR(put("/proc/irq/default_smp_affinity", "xyz\n"), EINVAL);
}

static void check_line_directory(int irq)
{
	static const char *const files[] = {"smp_affinity", "affinity_hint", "smp_affinity_list", "node",
					    "spurious"};
	char path[128], buf[512];
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		snprintf(path, sizeof(path), "/proc/irq/%d/%s", irq, files[i]);
		struct stat st;
		CHECK_OK(stat(path, &st));
		CHECK(slurp(path, buf, sizeof(buf)) > 0);
		CHECK(buf[strlen(buf) - 1] == '\n');
	}
	snprintf(path, sizeof(path), "/proc/irq/%d/spurious", irq);
	slurp(path, buf, sizeof(buf));
	unsigned count, unhandled, last;
	CHECK_EQ(sscanf(buf, "count %u\nunhandled %u\nlast_unhandled %u ms\n", &count, &unhandled, &last), 3);
	snprintf(path, sizeof(path), "/proc/irq/%d/node", irq);
	slurp(path, buf, sizeof(buf));
	char *end;
	strtol(buf, &end, 10);
	CHECK(end != buf && *end == '\n');

	/* A mask without an online processor: the line goes back to the
	 * default choice (when its affinity can be set at all). */
	snprintf(path, sizeof(path), "/proc/irq/%d/smp_affinity", irq);
	errno = 0;
	ssize_t n = put(path, "0\n");
	if (n < 0) {
		CHECK_EQ(errno, EIO);
		return;
	}
	CHECK_EQ(n, 2);
	char def[256];
	slurp("/proc/irq/default_smp_affinity", def, sizeof(def));
	slurp(path, buf, sizeof(buf));
	CHECK_EQ(parse_mask(buf), parse_mask(def) & online_mask());
}

int main(void)
{
	mkdir("/proc", 0555);
	int mounted_proc = access("/proc/self", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) == 0;
	check_interrupts_table();
	check_default_affinity();
	int irq = line_with_handler();
	CHECK(irq >= 0);
	if (irq >= 0)
		check_line_directory(irq);
	if (mounted_proc)
		umount("/proc");
	return check_result();
}
