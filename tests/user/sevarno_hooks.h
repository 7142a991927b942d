/*
 * What the SEVarno hook tests share: a policy in which one attribute,
 * "any_t", holds every type a domain may use freely and the domains named
 * by a test get everything on it, so that a test writes only the rules
 * whose absence it checks; mounting sysfs and the control file system,
 * loading the policy, switching enforcing mode, the process attributes
 * and a look into the kernel log for audit records.
 *
 * The test program runs in the context of initial SID 1 ("kernel"), which
 * the policy maps to system_u:system_r:kernel_t.
 */
#ifndef VARNO_TESTS_USER_SEVARNO_HOOKS_H
#define VARNO_TESTS_USER_SEVARNO_HOOKS_H

#include <fcntl.h>
#include <stdint.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "sevarno_policy.h"
#include "test_mounts.h"

#define SVH_FS "/sys/fs/sevarno"
#define SVH_DOMAIN(t) "system_u:system_r:" t
#define SVH_OBJECT(t) "system_u:object_r:" t

/* Room for the rules a test builds at run time. */
#define SVH_MAX_RULES 600

struct svh_rules {
	struct svp_rule r[SVH_MAX_RULES];
	unsigned int n;
};

static inline void svh_rule(struct svh_rules *rs, uint32_t kind, const char *s, const char *t, const char *c,
			    const char *const *perms, const char *new_type)
{
	if (rs->n + 1 >= SVH_MAX_RULES) {
		printf("sevarno_hooks: too many rules\n");
		exit(90);
	}
	struct svp_rule *r = &rs->r[rs->n++];
	r->kind = kind;
	r->source = s;
	r->target = t;
	r->tclass = c;
	r->perms = perms;
	r->new_type = new_type;
	rs->r[rs->n].kind = 0;
}

static inline void svh_allow(struct svh_rules *rs, const char *s, const char *t, const char *c, const char *const *perms)
{
	svh_rule(rs, SVP_ALLOW, s, t, c, perms, 0);
}

/* Every permission of every system class from s to t. */
static inline void svh_allow_all(struct svh_rules *rs, const char *s, const char *t)
{
	for (unsigned int i = 0; i < SVP_NUM_SYSTEM_CLASSES; i++)
		svh_allow(rs, s, t, svp_system_classes[i].name, 0);
}

/* Every type of any_t may be put on every file system of any_t. */
static const char *const svh_associate[] = {"associate", 0};
static inline void svh_allow_associate(struct svh_rules *rs)
{
	svh_allow(rs, "any_t", "any_t", "filesystem", svh_associate);
}

/* Contexts of the initial SIDs: the kernel, the control file system, the
 * unlabelled, file systems, files and the null device; the rest unlabelled. */
static inline void svh_isids(struct svp_isid isids[28])
{
	for (uint32_t sid = 1; sid <= 27; sid++) {
		isids[sid - 1].sid = sid;
		isids[sid - 1].context = SVH_OBJECT("unlabeled_t");
	}
	isids[0].context = SVH_DOMAIN("kernel_t");
	isids[1].context = SVH_OBJECT("security_t");
	isids[3].context = SVH_OBJECT("fs_t");
	isids[4].context = SVH_OBJECT("file_t");
	isids[6].context = SVH_DOMAIN("kernel_t");
	isids[26].context = SVH_OBJECT("devnull_t");
	isids[27].sid = 0;
}

/* Labelling of the file systems the tests meet: tmpfs by attribute, the
 * others by their genfs rules. */
static const struct svp_fs_use svh_fs_use[] = {
	{.fstype = "tmpfs", .behavior = SVP_FS_USE_XATTR, .context = SVH_OBJECT("fs_t")},
	{0},
};
static const struct svp_genfs svh_genfs[] = {
	{.fstype = "proc", .path = "/", .context = SVH_OBJECT("proc_t")},
	{.fstype = "rootfs", .path = "/", .context = SVH_OBJECT("root_t")},
	{.fstype = "sysfs", .path = "/", .context = SVH_OBJECT("sysfs_t")},
	{.fstype = "sevarnofs", .path = "/", .context = SVH_OBJECT("security_t")},
	{.fstype = "devtmpfs", .path = "/", .context = SVH_OBJECT("device_t")},
	{0},
};

/* The types every policy of these tests has, all in any_t. */
#define SVH_BASE_TYPES                                                                     \
	{.name = "any_t", .attribute = 1}, {.name = "kernel_t", .attrs = svh_any}, {.name = "security_t", .attrs = svh_any},  \
		{.name = "unlabeled_t", .attrs = svh_any}, {.name = "fs_t", .attrs = svh_any},              \
		{.name = "file_t", .attrs = svh_any}, {.name = "devnull_t", .attrs = svh_any},              \
		{.name = "proc_t", .attrs = svh_any}, {.name = "root_t", .attrs = svh_any},                  \
		{.name = "sysfs_t", .attrs = svh_any}, {.name = "device_t", .attrs = svh_any}

static const char *const svh_any[] = {"any_t", 0};

static unsigned char svh_image[1 << 19];

/* Writes the policy and loads it: whether it loaded. */
static inline int svh_load(const struct svp_policy *p)
{
	struct svp_result res = svp_write(p, svh_image, sizeof(svh_image));
	if (res.status != SVP_OK) {
		printf("policy writer: status %d (%s)\n", res.status, res.error ? res.error : "");
		return 0;
	}
	int fd = open(SVH_FS "/load", O_WRONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return 0;
	ssize_t n = write(fd, svh_image, res.len);
	CHECK_EQ(n, (long)res.len);
	close(fd);
	return n == (ssize_t)res.len;
}

/* sysfs and the control file system, for this program: whether SEVarno
 * is active. Without "security=sevarno" there is no /sys/fs/sevarno and
 * the process attributes are not served: the program checks that much,
 * says so and has nothing more to check. */
static inline int svh_mount(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/tmp", 01777);
	test_mount_debugfs();
	if (access(SVH_FS, F_OK) != 0) {
		char buf[64];
		int fd = open("/proc/self/attr/current", O_RDONLY);
		CHECK(fd < 0 || read(fd, buf, sizeof(buf)) < 0);
		if (fd >= 0)
			close(fd);
		printf("SEVarno is not active: nothing to check\n");
		return 0;
	}
	if (access(SVH_FS "/enforce", F_OK) == 0)
		return 1;
	if (mount("sevarnofs", SVH_FS, "sevarnofs", 0, 0) != 0) {
		printf("cannot mount sevarnofs: errno %d\n", errno);
		check_failures++;
		return 0;
	}
	test_mounted_here(SVH_FS);
	return 1;
}

static inline void svh_enforce(int on)
{
	CHECK_EQ(write_text(SVH_FS "/enforce", on ? "1" : "0"), 0);
}

/* The text of /proc/self/attr/NAME ("" when empty); its length or -errno. */
static inline long svh_attr(const char *name, char *buf, size_t size)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/attr/%s", name);
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = errno;
	close(fd);
	if (n < 0)
		return -err;
	buf[n] = 0;
	return n;
}

/* Writes text to /proc/self/attr/NAME: the count written or -errno. */
static inline long svh_set_attr(const char *name, const char *text)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/attr/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, strlen(text));
	int err = errno;
	close(fd);
	return n < 0 ? -err : n;
}

/* Whether the kernel log holds a line with every one of the words. */
static inline int svh_log_has(const char *const *words)
{
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n < 0)
		return 0;
	log[n] = 0;
	for (char *line = log; line && *line;) {
		char *end = strchr(line, '\n');
		if (end)
			*end = 0;
		int all = 1;
		for (const char *const *w = words; *w; w++)
			if (!strstr(line, *w))
				all = 0;
		if (end)
			*end = '\n';
		if (all)
			return 1;
		line = end ? end + 1 : 0;
	}
	return 0;
}

/* Copies the file from to the new file to (mode 0755): whether it worked. */
static inline int svh_copy(const char *from, const char *to)
{
	static char buf[1 << 16];
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	int ok = in >= 0 && out >= 0;
	ssize_t n;
	while (ok && (n = read(in, buf, sizeof(buf))) > 0)
		ok = write(out, buf, (size_t)n) == n;
	if (in >= 0)
		close(in);
	if (out >= 0)
		close(out);
	return ok;
}

#endif
