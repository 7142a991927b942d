/* The SEVarno control file system through real system calls: the tree as
 * mounted (names, modes, inode numbers, the null device), a policy written
 * with the test policy writer and loaded, the enforcing switch meeting a
 * denied permission, booleans and their commit, the class and capability
 * directories, the query transactions, the status page and its mapping,
 * checkreqprot, the policy read back, the cache's files, and the errors of
 * bad writes. The test starts and ends permissive. */
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "check.h"
#include "file_text.h"
#include "kernel_log.h"
#include "sevarno_policy.h"
#include "test_mounts.h"

#define FS "/sys/fs/sevarno"

static const char *const no_perms[] = {0};
static const char *const every_type[] = {"kernel_t", "unlabeled_t", "sec_t", "file_t", "bool_t", "new_t",
					 "named_t", "member_t", "changed_t", 0};
static const struct svp_type types[] = {
	{.name = "kernel_t"}, {.name = "unlabeled_t"}, {.name = "sec_t"},	  {.name = "file_t"}, {.name = "bool_t"},
	{.name = "new_t"},    {.name = "named_t"},     {.name = "member_t"}, {.name = "changed_t"}, {0}};
static const char *const sys_roles[] = {"system_r", 0};
static const struct svp_role roles[] = {{.name = "system_r", .types = every_type}, {0}};
static const struct svp_user users[] = {{.name = "system_u", .roles = sys_roles},
					{.name = "lonely_u", .roles = no_perms},
					{0}};

/* The security permissions granted outright: all but compute_user, which
 * the boolean "test_bool" grants. */
static const char *const sec_granted[] = {"compute_av", "compute_create", "compute_member", "check_context",
					  "load_policy", "compute_relabel", "setenforce", "setbool", "setsecparam",
					  "setcheckreqprot", "read_policy", 0};
static const char *const compute_user[] = {"compute_user", 0};
static const struct svp_rule cond_true[] = {
	{.kind = SVP_ALLOW, .source = "kernel_t", .target = "sec_t", .tclass = "security", .perms = compute_user}, {0}};
static const char *const cond_expr[] = {"test_bool", 0};
static const struct svp_cond conds[] = {{.expr = cond_expr, .true_rules = cond_true}, {0}};
static const struct svp_bool bools[] = {{"test_bool", 0}, {0}};
/* The second policy names its boolean differently. */
static const char *const cond_expr2[] = {"other_bool", 0};
static const struct svp_cond conds2[] = {{.expr = cond_expr2, .true_rules = cond_true}, {0}};
static const struct svp_bool bools2[] = {{"other_bool", 1}, {0}};

static const struct svp_filename_trans name_trans[] = {{"kernel_t", "file_t", "file", "a b/c", "named_t"},
						       {0}};
static const struct svp_genfs genfs[] = {{"proc", "/", 0, "system_u:object_r:file_t"},
					 {"rootfs", "/", 0, "system_u:object_r:file_t"},
					 {"sevarnofs", "/", 0, "system_u:object_r:sec_t"},
					 {"sevarnofs", "/booleans", 0, "system_u:object_r:bool_t"},
					 {"sysfs", "/", 0, "system_u:object_r:file_t"},
					 {"tmpfs", "/", 0, "system_u:object_r:file_t"},
					 {0}};

/* Rules: kernel_t may do everything to every type in every system class,
 * the security class excepted; plus the label computations. */
#define NTYPES 9
#define SECINITSIDS 27
static struct svp_rule rules[SVP_NUM_SYSTEM_CLASSES * NTYPES + 8];
static struct svp_isid isids[SECINITSIDS + 1];

static void build_rules(void)
{
	int n = 0;
	for (unsigned c = 0; svp_system_classes[c].name; c++) {
		const char *cls = svp_system_classes[c].name;
		for (int t = 0; every_type[t]; t++) {
			int security = !strcmp(cls, "security");
			if (security && strcmp(every_type[t], "sec_t"))
				continue;
			rules[n++] = (struct svp_rule){SVP_ALLOW, "kernel_t", every_type[t], cls,
						       security ? sec_granted : 0, 0};
		}
	}
	rules[n++] = (struct svp_rule){SVP_TYPE_TRANSITION, "kernel_t", "file_t", "file", 0, "new_t"};
	rules[n++] = (struct svp_rule){SVP_TYPE_MEMBER, "kernel_t", "file_t", "file", 0, "member_t"};
	rules[n++] = (struct svp_rule){SVP_TYPE_CHANGE, "kernel_t", "file_t", "file", 0, "changed_t"};
	rules[n] = (struct svp_rule){0};
	for (int i = 0; i < SECINITSIDS; i++) {
		isids[i].sid = (uint32_t)i + 1;
		isids[i].context = i == 0 ? "system_u:system_r:kernel_t"
			      : i == 1 ? "system_u:object_r:sec_t"
			      : i == 26 ? "system_u:object_r:file_t"
					 : "system_u:object_r:unlabeled_t";
	}
	isids[SECINITSIDS] = (struct svp_isid){0};
}

static unsigned char image[1 << 20];

static size_t write_policy(const struct svp_bool *b, const struct svp_cond *c)
{
	struct svp_policy p = {0};
	p.handle_unknown = SVP_ALLOW_UNKNOWN;
	p.all_system_classes = 1;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.bools = b;
	p.conds = c;
	p.rules = rules;
	p.filename_trans = name_trans;
	p.isids = isids;
	p.genfs = genfs;
	p.policycaps = 1u << 1; /* open_perms */
	struct svp_result r = svp_write(&p, image, sizeof(image));
	if (r.status != SVP_OK)
		printf("policy writer: status %d, %s\n", r.status, r.error ? r.error : "");
	CHECK_EQ(r.status, SVP_OK);
	return r.len;
}

static int open_fs(const char *name, int flags)
{
	char path[256];
	snprintf(path, sizeof(path), FS "/%s", name);
	return open(path, flags);
}

/* One write of len bytes at position 0; the write's result. */
static ssize_t put_fs(const char *name, const void *buf, size_t len)
{
	int fd = open_fs(name, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, buf, len);
	int e = errno;
	close(fd);
	errno = e;
	return n;
}

static ssize_t put_str(const char *name, const char *text)
{
	return put_fs(name, text, strlen(text));
}

/* The whole content of a file (binary-safe); its length, or -1. */
static ssize_t get_fs(const char *name, char *buf, size_t size)
{
	int fd = open_fs(name, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = slurp_fd(fd, buf, size);
	int e = errno;
	close(fd);
	errno = e;
	return n;
}

static int get_is(const char *name, const char *want)
{
	char buf[256];
	ssize_t n = get_fs(name, buf, sizeof(buf) - 1);
	if (n < 0)
		return 0;
	buf[n] = 0;
	if (strcmp(buf, want)) {
		printf("%s reads \"%s\", expected \"%s\"\n", name, buf, want);
		return 0;
	}
	return 1;
}

/* A transaction: the request written, the answer read from the same open
 * file. The answer's length, or -1 with the write's errno. */
static ssize_t transact(const char *name, const char *req, char *ans, size_t size)
{
	int fd = open_fs(name, O_RDWR);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, req, strlen(req));
	if (n < 0) {
		int e = errno;
		close(fd);
		errno = e;
		return -1;
	}
	CHECK_EQ(n, (ssize_t)strlen(req));
	n = read(fd, ans, size);
	close(fd);
	return n;
}

struct sevarno_status_view {
	uint32_t version, sequence, enforcing, policyload, deny_unknown;
};

static void read_status(struct sevarno_status_view *s)
{
	memset(s, 0xff, sizeof(*s));
	int fd = open_fs("status", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(read(fd, s, sizeof(*s) + 8), 20);
	close(fd);
}

static void check_tree(void)
{
	static const struct {
		const char *name;
		mode_t mode;
		ino_t ino;
	} files[] = {
		{"load", 0600, 3},	   {"enforce", 0644, 4},	  {"context", 0666, 5},
		{"access", 0666, 6},	   {"create", 0666, 7},		  {"relabel", 0666, 8},
		{"user", 0666, 9},	   {"policyvers", 0444, 10},	  {"commit_pending_bools", 0200, 11},
		{"mls", 0444, 12},	   {"disable", 0200, 13},	  {"member", 0666, 14},
		{"checkreqprot", 0644, 15}, {"reject_unknown", 0444, 17}, {"deny_unknown", 0444, 18},
		{"status", 0444, 19},	   {"policy", 0444, 20},
	};
	struct stat st;
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), FS "/%s", files[i].name);
		CHECK_OK(stat(path, &st));
		CHECK(S_ISREG(st.st_mode));
		if ((st.st_mode & 07777) != files[i].mode || st.st_ino != files[i].ino)
			printf("%s: mode %o ino %lu\n", files[i].name, st.st_mode & 07777, (unsigned long)st.st_ino);
		CHECK_EQ(st.st_mode & 07777, files[i].mode);
		CHECK_EQ(st.st_ino, files[i].ino);
	}
	CHECK_OK(stat(FS, &st));
	CHECK_EQ(st.st_ino, 1);
	CHECK_EQ(st.st_mode, S_IFDIR | 0755);
	static const char *const dirs[] = {"booleans", "avc", "initial_contexts", "class", "policy_capabilities"};
	for (size_t i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), FS "/%s", dirs[i]);
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode, S_IFDIR | 0555);
		CHECK(st.st_ino > 20 && st.st_ino < 0x01000000);
	}
	CHECK_OK(stat(FS "/null", &st));
	CHECK_EQ(st.st_mode, S_IFCHR | 0666);
	CHECK_EQ(major(st.st_rdev), 1);
	CHECK_EQ(minor(st.st_rdev), 3);
	CHECK_OK(stat(FS "/initial_contexts/kernel", &st));
	CHECK_EQ(st.st_ino, 0x01000001);
	CHECK_OK(stat(FS "/initial_contexts/devnull", &st));
	CHECK_EQ(st.st_ino, 0x01000000 + 27);
	CHECK_OK(stat(FS "/avc/cache_threshold", &st));
	CHECK_EQ(st.st_mode & 07777, 0644);

	CHECK(get_is("policyvers", "29"));
	CHECK(get_is("enforce", "0"));
	/* The status page exists from its first open on: the load below
	 * updates it. */
	struct sevarno_status_view status;
	read_status(&status);
	CHECK_EQ(status.version, 1);
	CHECK_EQ(status.enforcing, 0);
	CHECK_EQ(status.policyload, 0);
	/* A file with neither read nor write refuses both. */
	CHECK_ERR(put_str("disable", "1"), EINVAL);
}

static void check_load(size_t len)
{
	/* Not a policy. */
	CHECK_ERR(put_str("load", "not a policy"), EINVAL);
	/* No partial writes. */
	int fd = open_fs("load", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(pwrite(fd, image, len, 1), EINVAL);
	close(fd);
	/* Too big, refused before anything is copied (the pages are never
	 * touched). */
	size_t big = 64u * 1024 * 1024 + 1;
	void *huge = mmap(0, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	CHECK(huge != MAP_FAILED);
	if (huge != MAP_FAILED) {
		CHECK_ERR(put_fs("load", huge, big), EFBIG);
		munmap(huge, big);
	}
	CHECK_EQ(put_fs("load", image, len), (ssize_t)len);
}

static void check_flags_and_dirs(void)
{
	CHECK(get_is("mls", "0"));
	CHECK(get_is("reject_unknown", "0"));
	CHECK(get_is("deny_unknown", "0"));
	CHECK(get_is("policy_capabilities/open_perms", "1"));
	CHECK(get_is("policy_capabilities/network_peer_controls", "0"));
	CHECK(get_is("policy_capabilities/quobra1", "0"));
	CHECK(get_is("policy_capabilities/always_check_network", "0"));
	long file_class = read_number(FS "/class/file/index");
	long process_class = read_number(FS "/class/process/index");
	CHECK(file_class > 0 && process_class > 0 && file_class != process_class);
	CHECK_EQ(read_number(FS "/class/process/perms/transition"), 2);
	CHECK_EQ(read_number(FS "/class/file/perms/read"), 2);
	struct stat st;
	CHECK_OK(stat(FS "/class/file/index", &st));
	CHECK_EQ(st.st_ino, 0x04000000 + 33 * file_class);
	CHECK_OK(stat(FS "/class/file/perms/read", &st));
	CHECK_EQ(st.st_ino, 0x04000000 + 33 * file_class + 2);
	char buf[128];
	ssize_t n = get_fs("initial_contexts/kernel", buf, sizeof(buf));
	CHECK_EQ(n, (ssize_t)sizeof("system_u:system_r:kernel_t"));
	CHECK(n > 0 && !memcmp(buf, "system_u:system_r:kernel_t", (size_t)n));
}

static void check_transactions(void)
{
	char ans[4096];
	char req[512];
	long file_class = read_number(FS "/class/file/index");

	/* context: canonical string with its zero. */
	ssize_t n = transact("context", "system_u:system_r:kernel_t", ans, sizeof(ans));
	CHECK_EQ(n, 27);
	CHECK(n == 27 && !memcmp(ans, "system_u:system_r:kernel_t", 27));
	CHECK_ERR(transact("context", "system_u:system_r:no_such_t", ans, sizeof(ans)), EINVAL);

	/* access: the six numbers; the file class grants everything. */
	snprintf(req, sizeof(req), "system_u:system_r:kernel_t system_u:object_r:file_t %ld", file_class);
	n = transact("access", req, ans, sizeof(ans) - 1);
	CHECK(n > 0);
	if (n > 0) {
		ans[n] = 0;
		unsigned allowed, decided, auditallow, auditdeny, seqno, flags;
		CHECK_EQ(sscanf(ans, "%x %x %x %x %u %x", &allowed, &decided, &auditallow, &auditdeny, &seqno, &flags),
			 6);
		CHECK_EQ(allowed, 0x3fffffu); /* the 20 file permissions and the file's own 2 */
		CHECK_EQ(decided, 0xffffffffu);
		CHECK_EQ(auditallow, 0);
		CHECK_EQ(flags, 0);
		CHECK(seqno >= 1);
	}
	/* Class 0 is unknown, and unknown classes are allowed. */
	n = transact("access", "system_u:system_r:kernel_t system_u:object_r:file_t 0", ans, sizeof(ans) - 1);
	CHECK(n > 0);
	if (n > 0) {
		ans[n] = 0;
		CHECK(!strncmp(ans, "ffffffff ", 9));
	}
	CHECK_ERR(transact("access", "system_u:system_r:kernel_t 6", ans, sizeof(ans)), EINVAL);
	/* One request per open file. */
	int fd = open_fs("access", O_RDWR);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, req, strlen(req)), (ssize_t)strlen(req));
	CHECK_ERR(write(fd, req, strlen(req)), EBUSY);
	close(fd);
	/* Reading before any write gives nothing. */
	fd = open_fs("access", O_RDWR);
	CHECK_EQ(read(fd, ans, sizeof(ans)), 0);
	close(fd);
	/* More than a page minus the header. */
	static char big[4200];
	memset(big, 'x', sizeof(big) - 1);
	CHECK_ERR(transact("context", big, ans, sizeof(ans)), EFBIG);

	/* create: the type transition, and the name-based one. */
	snprintf(req, sizeof(req), "system_u:system_r:kernel_t system_u:object_r:file_t %ld", file_class);
	n = transact("create", req, ans, sizeof(ans));
	CHECK_EQ(n, (ssize_t)sizeof("system_u:object_r:new_t"));
	CHECK(n > 0 && !strcmp(ans, "system_u:object_r:new_t"));
	snprintf(req, sizeof(req), "system_u:system_r:kernel_t system_u:object_r:file_t %ld a+b%%2Fc", file_class);
	n = transact("create", req, ans, sizeof(ans));
	CHECK(n > 0 && !strcmp(ans, "system_u:object_r:named_t"));
	snprintf(req, sizeof(req), "system_u:system_r:kernel_t system_u:object_r:file_t %ld bad%%G1", file_class);
	CHECK_ERR(transact("create", req, ans, sizeof(ans)), EINVAL);
	CHECK_ERR(transact("create", "system_u:system_r:kernel_t", ans, sizeof(ans)), EINVAL);

	/* relabel and member. */
	snprintf(req, sizeof(req), "system_u:system_r:kernel_t system_u:object_r:file_t %ld", file_class);
	n = transact("relabel", req, ans, sizeof(ans));
	CHECK(n > 0 && !strcmp(ans, "system_u:object_r:changed_t"));
	n = transact("member", req, ans, sizeof(ans));
	CHECK(n > 0 && !strcmp(ans, "system_u:object_r:member_t"));
	CHECK_ERR(transact("member", "a b", ans, sizeof(ans)), EINVAL);

	/* user: a user without roles reaches nothing. */
	n = transact("user", "system_u:system_r:kernel_t lonely_u", ans, sizeof(ans));
	CHECK_EQ(n, 2);
	CHECK(n == 2 && !memcmp(ans, "0", 2));
}

/* Reads the log until record[idx] has been seen want times (records are
 * written by the audit thread, after the call that caused them) or no
 * record comes for ten seconds. */
static void await_records(int log, const char *const *record, int *seen, int n, int idx, int want)
{
	for (;;) {
		kernel_log_count_each(log, record, seen, n);
		if (seen[idx] >= want)
			return;
		struct pollfd p = {.fd = log, .events = POLLIN};
		if (poll(&p, 1, 10000) <= 0)
			return;
	}
}

/* The user transaction for system_u: its length or -1. */
static ssize_t user_query(void)
{
	char ans[4096];
	ssize_t n = transact("user", "system_u:system_r:kernel_t system_u", ans, sizeof(ans));
	if (n > 0) {
		/* Every type of system_r is reachable. */
		CHECK_EQ(atoi(ans), NTYPES);
		CHECK(memmem(ans, (size_t)n, "system_u:system_r:kernel_t", 27) != 0);
	}
	return n;
}

static void check_enforce_and_bools(void)
{
	struct sevarno_status_view st;
	read_status(&st);
	CHECK_EQ(st.version, 1);
	CHECK_EQ(st.enforcing, 0);
	CHECK(st.policyload >= 1);
	CHECK_EQ(st.sequence % 2, 0);
	CHECK_EQ(st.deny_unknown, 0);
	uint32_t loads = st.policyload;

	/* Permissive: the denied compute_user is granted (and reported). */
	CHECK(user_query() > 0);
	/* Denials are reported with the contexts of the process and of the
	 * security object. */
	static const char *const record[] = {
		"avc:  denied  { compute_user } for  pid=",
		" scontext=system_u:system_r:kernel_t tcontext=system_u:object_r:sec_t tclass=security permissive=0",
		" scontext=system_u:system_r:kernel_t tcontext=system_u:object_r:sec_t tclass=security permissive=1",
	};
	int seen[3] = {0, 0, 0};
	int log = kernel_log_open();
	CHECK(log >= 0);
	CHECK_EQ(put_str("enforce", "1"), 1);
	CHECK(get_is("enforce", "1"));
	read_status(&st);
	CHECK_EQ(st.enforcing, 1);
	/* The same value again is simply accepted. */
	CHECK_EQ(put_str("enforce", "1"), 1);
	CHECK_ERR(user_query(), EACCES);
	await_records(log, record, seen, 3, 1, 1);
	CHECK_EQ(seen[0], 1);
	CHECK_EQ(seen[1], 1);
	CHECK_EQ(put_str("enforce", "0"), 1);
	CHECK(get_is("enforce", "0"));
	/* Permissive again: the cached refusal is granted, and reported. */
	CHECK(user_query() > 0);
	CHECK(user_query() > 0);
	await_records(log, record, seen, 3, 2, 1);
	CHECK_EQ(seen[0], 2);
	CHECK_EQ(seen[1], 1);
	CHECK_EQ(seen[2], 1);
	close(log);
	CHECK_ERR(put_str("enforce", "on"), EINVAL);

	/* Booleans: pending values until committed. */
	CHECK(get_is("booleans/test_bool", "0 0"));
	CHECK_EQ(put_str("booleans/test_bool", "2"), 1);
	CHECK(get_is("booleans/test_bool", "0 1"));
	CHECK_EQ(put_str("commit_pending_bools", "0"), 1);
	CHECK(get_is("booleans/test_bool", "0 1"));
	CHECK_EQ(put_str("commit_pending_bools", "1"), 1);
	CHECK(get_is("booleans/test_bool", "1 1"));
	read_status(&st);
	CHECK(st.policyload > loads);
	CHECK_ERR(put_str("booleans/test_bool", "yes"), EINVAL);
	CHECK_ERR(put_str("commit_pending_bools", ""), EINVAL);
	static char page[4096];
	memset(page, '1', sizeof(page));
	CHECK_ERR(put_fs("booleans/test_bool", page, sizeof(page)), ENOMEM);
	int fd = open_fs("booleans/test_bool", O_WRONLY);
	CHECK_ERR(pwrite(fd, "1", 1, 3), EINVAL);
	close(fd);

	/* Now granted while enforcing. */
	CHECK_EQ(put_str("enforce", "1"), 1);
	CHECK(user_query() > 0);
	CHECK_EQ(put_str("enforce", "0"), 1);
}

static void check_status_mapping(void)
{
	int fd = open_fs("status", O_RDONLY);
	CHECK(fd >= 0);
	long page = sysconf(_SC_PAGESIZE);
	void *one = mmap(0, (size_t)page, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(one != MAP_FAILED);
	if (one != MAP_FAILED) {
		CHECK_EQ(((const uint32_t *)one)[0], 1);
		CHECK_ERR(mprotect(one, (size_t)page, PROT_READ | PROT_WRITE), EACCES);
		munmap(one, (size_t)page);
	}
	CHECK(mmap(0, 2 * (size_t)page, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EIO);
	CHECK(mmap(0, (size_t)page, PROT_READ, MAP_SHARED, fd, page) == MAP_FAILED && errno == EIO);
	close(fd);
	/* A writable mapping needs a writable file: the file is read-only. */
	fd = open_fs("status", O_RDONLY);
	CHECK(mmap(0, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == MAP_FAILED && errno == EPERM);
	close(fd);
}

static void check_checkreqprot(void)
{
	char was[16];
	ssize_t n = get_fs("checkreqprot", was, sizeof(was) - 1);
	CHECK(n == 1);
	was[n > 0 ? n : 0] = 0;
	CHECK_EQ(put_str("checkreqprot", "7"), 1);
	CHECK(get_is("checkreqprot", "1"));
	CHECK_EQ(put_str("checkreqprot", "0"), 1);
	CHECK(get_is("checkreqprot", "0"));
	CHECK_ERR(put_str("checkreqprot", "x"), EINVAL);
	CHECK_EQ(put_str("checkreqprot", was), 1);
}

static void check_policy_file(void)
{
	int fd = open_fs("policy", O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK(st.st_size > 8);
	/* One reader at a time. */
	CHECK_ERR(open_fs("policy", O_RDONLY), EBUSY);
	uint32_t magic = 0;
	CHECK_EQ(read(fd, &magic, 4), 4);
	CHECK_EQ(magic, SVP_MAGIC);
	static char copy[1 << 20];
	ssize_t rest = slurp_fd(fd, copy, sizeof(copy));
	CHECK_EQ(rest + 4, st.st_size);
	void *m = mmap(0, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED);
	if (m != MAP_FAILED) {
		CHECK_EQ(*(const uint32_t *)m, SVP_MAGIC);
		CHECK(!memcmp((const char *)m + 4, copy, (size_t)rest));
		munmap(m, (size_t)st.st_size);
	}
	CHECK(mmap(0, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	close(fd);
	/* Released: open again. */
	fd = open_fs("policy", O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

static void check_avc_files(void)
{
	CHECK(get_is("avc/cache_threshold", "512"));
	CHECK_EQ(put_str("avc/cache_threshold", "600"), 3);
	CHECK(get_is("avc/cache_threshold", "600"));
	CHECK_ERR(put_str("avc/cache_threshold", "-"), EINVAL);
	CHECK_EQ(put_str("avc/cache_threshold", "512"), 3);
	char buf[4096];
	ssize_t n = get_fs("avc/hash_stats", buf, sizeof(buf) - 1);
	CHECK(n > 0);
	if (n > 0) {
		buf[n] = 0;
		int entries, used, slots, longest;
		CHECK_EQ(sscanf(buf, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n", &entries, &used, &slots,
				&longest),
			 4);
		CHECK_EQ(slots, 512);
		CHECK(used <= entries && longest <= entries);
	}
	n = get_fs("avc/cache_stats", buf, sizeof(buf) - 1);
	CHECK(n > 0);
	if (n > 0) {
		buf[n] = 0;
		CHECK(!strncmp(buf, "lookups hits misses allocations reclaims frees\n", 47));
		int lines = 0;
		for (ssize_t i = 0; i < n; i++)
			lines += buf[i] == '\n';
		/* The header and one line per possible processor. */
		CHECK(lines >= 2);
		unsigned lookups, hits, misses, allocs, reclaims, frees;
		CHECK_EQ(sscanf(buf + 47, "%u %u %u %u %u %u", &lookups, &hits, &misses, &allocs, &reclaims, &frees), 6);
		CHECK_EQ(hits + misses, lookups);
	}
}

static void check_reload_renames_boolean(void)
{
	int stale = open_fs("booleans/test_bool", O_RDWR);
	CHECK(stale >= 0);
	size_t len = write_policy(bools2, conds2);
	CHECK_EQ(put_fs("load", image, len), (ssize_t)len);
	char buf[16];
	CHECK_ERR(read(stale, buf, sizeof(buf)), EINVAL);
	CHECK_ERR(write(stale, "1", 1), EINVAL);
	close(stale);
	CHECK(access(FS "/booleans/test_bool", F_OK) != 0);
	CHECK(get_is("booleans/other_bool", "1 1"));
}

int main(void)
{
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (access(FS, F_OK) != 0) {
		/* Not chosen with "security=sevarno": no mount point, and no
		 * file system to mount. */
		printf("SEVarno is not the chosen module: checking it stays off\n");
		CHECK(errno == ENOENT);
		CHECK(mount("sevarnofs", "/mnt", "sevarnofs", 0, NULL) != 0);
		test_unmount_all();
		return check_result();
	}
	if (!test_mount(FS, 0755, "sevarnofs"))
		return check_result();
	build_rules();
	size_t len = write_policy(bools, conds);
	check_tree();
	check_load(len);
	check_flags_and_dirs();
	check_transactions();
	check_enforce_and_bools();
	check_status_mapping();
	check_checkreqprot();
	check_policy_file();
	check_avc_files();
	check_reload_renames_boolean();
	CHECK(get_is("enforce", "0"));
	test_unmount_all();
	return check_result();
}
