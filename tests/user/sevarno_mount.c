/* SEVarno's mount options and file labels, and its notifications, met
 * through real system calls with the module chosen at boot (permissive):
 * options refused before the first policy load; a policy of our own
 * loaded through /sys/fs/sevarno/load, announced on netlink protocol 7
 * group 1, and so is each change of the enforcing mode; then context=,
 * fscontext=, rootcontext= and defcontext= mounts of tmpfs, their line in
 * /proc/mounts, the conflicts and remounts, and the "security.sevarno"
 * attribute of files. */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "check.h"
#include "file_text.h"
#include "sevarno_policy.h"
#include "test_mounts.h"

#define NETLINK_SEVARNO 7
#define SELNLGRP_AVC 1
#define SELNL_MSG_SETENFORCE 0x10
#define SELNL_MSG_POLICYLOAD 0x11
#define SEVARNOFS "/sys/fs/sevarno"

struct nl_header {
	uint32_t len;
	uint16_t type, flags;
	uint32_t seq, pid;
};

struct sockaddr_nl_ {
	uint16_t family, pad;
	uint32_t pid, groups;
};

/* A socket subscribed to group 1 of the notification protocol. */
static int notification_socket(void)
{
	int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_SEVARNO);
	CHECK(fd >= 0);
	if (fd < 0)
		return -1;
	struct sockaddr_nl_ addr = {AF_NETLINK, 0, 0, 1u << (SELNLGRP_AVC - 1)};
	CHECK_OK(bind(fd, (struct sockaddr *)&addr, sizeof(addr)));
	return fd;
}

/* The next notification: its type and 4-byte payload; 0 when none came.
 * The kernel sends it before the call that caused it returns, so it is
 * waiting already: no time is waited for. */
static int next_notification(int fd, uint32_t *payload)
{
	unsigned char buf[64];
	ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
	if (n < 0)
		return 0;
	CHECK_EQ(n, 20);
	struct nl_header h;
	memcpy(&h, buf, sizeof(h));
	CHECK_EQ(h.len, 20);
	CHECK_EQ(h.flags, 0);
	CHECK_EQ(h.seq, 0);
	CHECK_EQ(h.pid, 0);
	memcpy(payload, buf + 16, 4);
	return h.type;
}

static const char *const kernel_types[] = {"kernel_t", 0};
static const struct svp_type types[] = {
	{"kernel_t", 0, 0, 0, 0, 0}, {"unlabeled_t", 0, 0, 0, 0, 0}, {"file_t", 0, 0, 0, 0, 0}, {"fs_t", 0, 0, 0, 0, 0}, {"tmpfs_t", 0, 0, 0, 0, 0}, {"ctx_t", 0, 0, 0, 0, 0},
	{"other_t", 0, 0, 0, 0, 0}, {"def_t", 0, 0, 0, 0, 0}, {"xattr_t", 0, 0, 0, 0, 0}, {"root_t", 0, 0, 0, 0, 0}, {"sevarnofs_t", 0, 0, 0, 0, 0}, {0}};
static const struct svp_role roles[] = {{"system_r", kernel_types, 0, 0}, {0}};
static const char *const user_roles[] = {"system_r", 0};
static const struct svp_user users[] = {{"system_u", user_roles, 0, 0, 0}, {0}};
static const struct svp_fs_use fs_uses[] = {
	{"tmpfs", SVP_FS_USE_XATTR, "system_u:object_r:tmpfs_t"}, {0}};
static const struct svp_genfs genfs[] = {
	{"sevarnofs", "/", 0, "system_u:object_r:sevarnofs_t"}, {0}};
/* The test runs as the kernel's domain: it may do anything to the files,
 * file systems and itself that it meets while enforcing (labels come from
 * the policy or stay "unlabeled"), so that it can switch enforcing off
 * again and write its output. */
static const char *const object_classes[] = {"file", "dir", "chr_file", "lnk_file", "filesystem",
					     "fifo_file", "sock_file", 0};
static const char *const self_classes[] = {"security", "process", "fd", "netlink_sevarno_socket",
					   "capability", "capability2", "system", "unix_stream_socket", 0};
static struct svp_rule rules[200];

static void build_rules(void)
{
	size_t n = 0;
	for (const struct svp_type *t = types; t->name; t++)
		for (const char *const *c = object_classes; *c; c++)
			rules[n++] = (struct svp_rule){SVP_ALLOW, "kernel_t", t->name, *c, 0, 0};
	for (const char *const *c = self_classes; *c; c++)
		rules[n++] = (struct svp_rule){SVP_ALLOW, "kernel_t", "kernel_t", *c, 0, 0};
	rules[n] = (struct svp_rule){0, 0, 0, 0, 0, 0};
}

static struct svp_isid isids[28];

static size_t build_policy(char *buf, size_t size)
{
	for (uint32_t sid = 1; sid <= 27; sid++) {
		isids[sid - 1].sid = sid;
		isids[sid - 1].context = sid == 3   ? "system_u:object_r:unlabeled_t"
					 : sid == 4 ? "system_u:object_r:fs_t"
					 : sid == 5 ? "system_u:object_r:file_t"
						    : "system_u:system_r:kernel_t";
	}
	build_rules();
	struct svp_policy p = {0};
	p.all_system_classes = 1;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules;
	p.isids = isids;
	p.fs_use = fs_uses;
	p.genfs = genfs;
	struct svp_result r = svp_write(&p, buf, size);
	if (r.status != SVP_OK)
		printf("policy not written: %d %s\n", r.status, r.error ? r.error : "");
	CHECK_EQ(r.status, SVP_OK);
	return r.status == SVP_OK ? r.len : 0;
}

static int write_file(const char *path, const void *data, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, data, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return n == (ssize_t)len ? 0 : -1;
}

/* The "security.sevarno" attribute of path, NUL-terminated, in buf. */
static ssize_t label_of(const char *path, char *buf, size_t size)
{
	ssize_t n = getxattr(path, "security.sevarno", buf, size - 1);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

/* Whether the line of /proc/mounts for dir contains words. */
static int mount_line_has(const char *dir, const char *words)
{
	static char text[16384];
	int fd = open("/proc/mounts", O_RDONLY);
	if (fd < 0)
		return 0;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	text[n] = 0;
	char needle[128];
	snprintf(needle, sizeof(needle), " %s tmpfs ", dir);
	char *line = strstr(text, needle);
	if (!line)
		return 0;
	char *end = strchr(line, '\n');
	if (end)
		*end = 0;
	return strstr(line, words) != NULL;
}

static void options_before_policy(void)
{
	mkdir("/tmp/sv_early", 0755);
	CHECK_ERR(mount("tmpfs", "/tmp/sv_early", "tmpfs", 0, "context=system_u:object_r:ctx_t"), EINVAL);
	/* Without options the mount goes on; it is labelled at the load. */
	CHECK_OK(mount("tmpfs", "/tmp/sv_early", "tmpfs", 0, "mode=755"));
}

static void load_and_notifications(int nl)
{
	static char image[65536];
	size_t len = build_policy(image, sizeof(image));
	CHECK(len > 0);
	CHECK_OK(write_file(SEVARNOFS "/load", image, len));
	uint32_t payload = 0;
	CHECK_EQ(next_notification(nl, &payload), SELNL_MSG_POLICYLOAD);
	CHECK(payload >= 1);
	uint32_t first_seqno = payload;
	CHECK_OK(write_file(SEVARNOFS "/enforce", "1", 1));
	CHECK_EQ(next_notification(nl, &payload), SELNL_MSG_SETENFORCE);
	CHECK_EQ(payload, 1);
	CHECK_OK(write_file(SEVARNOFS "/enforce", "0", 1));
	CHECK_EQ(next_notification(nl, &payload), SELNL_MSG_SETENFORCE);
	CHECK_EQ(payload, 0);
	/* A second load raises the sequence number. */
	CHECK_OK(write_file(SEVARNOFS "/load", image, len));
	CHECK_EQ(next_notification(nl, &payload), SELNL_MSG_POLICYLOAD);
	CHECK(payload > first_seqno);
	CHECK_EQ(next_notification(nl, &payload), 0);
}

static void mounted_before_load_is_labelled(void)
{
	char label[256];
	CHECK(label_of("/tmp/sv_early", label, sizeof(label)) > 0);
	/* No attribute on the root: the file system's default file label. */
	CHECK(strcmp(label, "system_u:object_r:file_t") == 0);
	CHECK(mount_line_has("/tmp/sv_early", ",seclabel"));
	CHECK_OK(umount("/tmp/sv_early"));
}

static void context_mounts(void)
{
	char label[256];
	mkdir("/tmp/sv_ctx", 0755);
	CHECK_OK(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", 0, "mode=700,context=\"system_u:object_r:ctx_t\""));
	CHECK(label_of("/tmp/sv_ctx", label, sizeof(label)) > 0);
	CHECK(strcmp(label, "system_u:object_r:ctx_t") == 0);
	CHECK(mount_line_has("/tmp/sv_ctx", ",context=system_u:object_r:ctx_t"));
	/* Files made there carry the mount's label too. */
	int fd = open("/tmp/sv_ctx/f", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK(label_of("/tmp/sv_ctx/f", label, sizeof(label)) > 0);
	CHECK(strcmp(label, "system_u:object_r:ctx_t") == 0);
	/* A remount may repeat the context but not change it. */
	CHECK_OK(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", MS_REMOUNT, "context=system_u:object_r:ctx_t"));
	CHECK_ERR(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", MS_REMOUNT, "context=system_u:object_r:other_t"), EINVAL);
	CHECK_OK(umount("/tmp/sv_ctx"));

	/* Conflicting and unknown options. */
	CHECK_ERR(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", 0,
			"context=system_u:object_r:ctx_t,defcontext=system_u:object_r:def_t"),
		  EINVAL);
	CHECK_ERR(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", 0,
			"rootcontext=system_u:object_r:ctx_t,rootcontext=system_u:object_r:ctx_t"),
		  EINVAL);

	/* fscontext= and rootcontext= together: the root takes its own. */
	CHECK_OK(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", 0,
		       "fscontext=system_u:object_r:fs_t,rootcontext=system_u:object_r:root_t"));
	CHECK(label_of("/tmp/sv_ctx", label, sizeof(label)) > 0);
	CHECK(strcmp(label, "system_u:object_r:root_t") == 0);
	CHECK(mount_line_has("/tmp/sv_ctx", ",fscontext=system_u:object_r:fs_t,rootcontext=system_u:object_r:root_t,seclabel"));
	CHECK_OK(umount("/tmp/sv_ctx"));

	/* defcontext= on a file system labelled by attributes. */
	CHECK_OK(mount("tmpfs", "/tmp/sv_ctx", "tmpfs", 0, "defcontext=system_u:object_r:def_t,seclabel"));
	CHECK(mount_line_has("/tmp/sv_ctx", ",defcontext=system_u:object_r:def_t,seclabel"));
	CHECK(label_of("/tmp/sv_ctx", label, sizeof(label)) > 0);
	CHECK(strcmp(label, "system_u:object_r:def_t") == 0);
	CHECK_OK(umount("/tmp/sv_ctx"));
	rmdir("/tmp/sv_ctx");
}

static void attribute_labels(void)
{
	char label[256];
	mkdir("/tmp/sv_x", 0755);
	CHECK_OK(mount("tmpfs", "/tmp/sv_x", "tmpfs", 0, NULL));
	int fd = open("/tmp/sv_x/f", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	const char ctx[] = "system_u:object_r:xattr_t";
	CHECK_OK(setxattr("/tmp/sv_x/f", "security.sevarno", ctx, sizeof(ctx) - 1, 0));
	CHECK(label_of("/tmp/sv_x/f", label, sizeof(label)) > 0);
	CHECK(strcmp(label, ctx) == 0);
	/* The attribute is listed by its full name. */
	char names[256];
	ssize_t n = listxattr("/tmp/sv_x/f", names, sizeof(names));
	CHECK(n > 0);
	int found = 0;
	for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1)
		found |= strcmp(names + i, "security.sevarno") == 0;
	CHECK(found);
	CHECK_OK(umount("/tmp/sv_x"));
	rmdir("/tmp/sv_x");
}

/* Without "security=sevarno" the module registers nothing: no control
 * file system, and no label on files. */
static void module_is_off(void)
{
	/* Chosen at boot, it must be on. */
	char cmdline[4096];
	int fd = open("/proc/cmdline", O_RDONLY);
	CHECK(fd >= 0);
	ssize_t n = fd >= 0 ? read(fd, cmdline, sizeof(cmdline) - 1) : -1;
	if (fd >= 0)
		close(fd);
	cmdline[n > 0 ? n : 0] = 0;
	CHECK(!strstr(cmdline, "security=sevarno"));
	mkdir("/tmp/sv_off", 0755);
	CHECK_ERR(mount("sevarnofs", "/tmp/sv_off", "sevarnofs", 0, NULL), ENODEV);
	rmdir("/tmp/sv_off");
	char label[256];
	CHECK(label_of("/tmp", label, sizeof(label)) < 0);
}

int main(void)
{
	mkdir("/tmp", 01777);
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (access("/sys/fs/sevarno", F_OK) != 0) {
		module_is_off();
		CHECK_EQ(test_unmount_all(), 0);
		return check_result();
	}
	if (access(SEVARNOFS "/load", F_OK) != 0) {
		CHECK_OK(mount("sevarnofs", SEVARNOFS, "sevarnofs", 0, NULL));
		test_mounted_here(SEVARNOFS);
	}
	int nl = notification_socket();
	options_before_policy();
	load_and_notifications(nl);
	mounted_before_load_is_labelled();
	context_mounts();
	attribute_labels();
	close(nl);
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
