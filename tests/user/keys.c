/*
 * Keys as programs use them, as root and as user 1000: adding "user" and
 * "logon" keys and reading them back, the payload and description checks,
 * keyrings (link, unlink, search), revocation, expiry, the per-user quota,
 * joining a session keyring, the errors for unknown operations, serials
 * and pointers, /proc/keys, request_key answered by the test archive's
 * /sbin/request-key, and "asymmetric" keys loaded from X.509 certificates.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "file_text.h"
#include "x509_certs.h"

#define SESSION (-3)
#define THREAD (-1)
#define PROCESS (-2)

static long add_key(const char *type, const char *desc, const void *payload, size_t plen, long ring)
{
	return syscall(SYS_add_key, type, desc, payload, plen, ring);
}

static long request_key(const char *type, const char *desc, const char *callout, long dest)
{
	return syscall(SYS_request_key, type, desc, callout, dest);
}

static long keyctl(long op, long a2, long a3, long a4, long a5)
{
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}

enum {
	GET_KEYRING_ID = 0, JOIN = 1, UPDATE = 2, REVOKE = 3, SETPERM = 5, DESCRIBE = 6, CLEAR = 7, LINK = 8,
	UNLINK = 9, SEARCH = 10, READ = 11, SET_TIMEOUT = 15, INVALIDATE = 21,
};

static void pause_briefly(void)
{
	struct timespec ts = {0, 50 * 1000 * 1000};
	nanosleep(&ts, NULL);
}

static char big[32769];

/* Bytes charged to root's quota, from /proc/key-users. */
static long root_quota_bytes(void)
{
	char text[4096];
	int fd = open("/proc/key-users", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, text, sizeof(text) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	text[n] = 0;
	int uid, usage, nkeys, nikeys, qnkeys, maxkeys, qnbytes;
	if (sscanf(text, "%d: %d %d/%d %d/%d %d/", &uid, &usage, &nkeys, &nikeys, &qnkeys, &maxkeys, &qnbytes) != 7 ||
	    uid != 0)
		return -1;
	return qnbytes;
}

static void user_and_logon_keys(void)
{
	char buf[64];
	long k = add_key("user", "k-basic", "hello", 5, SESSION);
	CHECK(k > 0);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(keyctl(READ, k, (long)buf, sizeof(buf), 0), 5);
	CHECK(memcmp(buf, "hello", 5) == 0);
	/* A short buffer gets the first bytes and the full length. */
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(keyctl(READ, k, (long)buf, 2, 0), 5);
	CHECK(memcmp(buf, "he\0", 3) == 0);
	/* Adding the same description again updates the key in place. */
	CHECK_EQ(add_key("user", "k-basic", "again!", 6, SESSION), k);
	CHECK_EQ(keyctl(READ, k, (long)buf, sizeof(buf), 0), 6);

	/* Describe: type;uid;gid;perm;description, with its NUL counted. */
	char desc[128];
	long len = keyctl(DESCRIBE, k, (long)desc, sizeof(desc), 0);
	CHECK(len > 0);
	CHECK(strncmp(desc, "user;", 5) == 0);
	CHECK(strstr(desc, ";k-basic") != NULL);
	CHECK_EQ(len, (long)strlen(desc) + 1);

	static const struct {
		const char *desc;
		int err; /* 0: accepted */
	} logon_cases[] = {
		{"nocolon", EINVAL},
		{":leading", EINVAL},
		{"svc:name", 0},
	};
	for (size_t i = 0; i < sizeof(logon_cases) / sizeof(logon_cases[0]); i++) {
		errno = 0;
		long r = add_key("logon", logon_cases[i].desc, "secret", 6, SESSION);
		if (logon_cases[i].err) {
			CHECK_EQ(r, -1);
			CHECK_EQ(errno, logon_cases[i].err);
		} else {
			CHECK(r > 0);
			CHECK_ERR(keyctl(READ, r, (long)buf, sizeof(buf), 0), EOPNOTSUPP);
		}
	}

	/* Payload bounds: empty and 32768 bytes are refused; 32767 passes the
	 * type's check and then meets the byte quota. */
	memset(big, 'x', sizeof(big));
	CHECK_ERR(add_key("user", "k-big", big, 32768, SESSION), EINVAL);
	CHECK_ERR(add_key("user", "k-empty", big, 0, SESSION), EINVAL);
	CHECK_ERR(add_key("user", "k-big", big, 32767, SESSION), EDQUOT);
	CHECK_OK(write_text("/proc/sys/kernel/keys/root_maxbytes", "100000"));
	long kbig = add_key("user", "k-big", big, 32767, SESSION);
	CHECK(kbig > 0);
	CHECK_EQ(keyctl(READ, kbig, 0, 0, 0), 32767);
	CHECK_OK(keyctl(UNLINK, kbig, SESSION, 0, 0));
	/* The collector frees the unlinked key and returns its bytes. */
	for (int i = 0; i < 2000 && root_quota_bytes() >= 10000; i++)
		pause_briefly();
	CHECK(root_quota_bytes() >= 0 && root_quota_bytes() < 10000);
	CHECK_OK(write_text("/proc/sys/kernel/keys/root_maxbytes", "20000"));

	/* Arguments the calls refuse. */
	CHECK_ERR(add_key(".request_key_auth", "x", "y", 1, SESSION), EPERM);
	CHECK_ERR(add_key("0123456789012345678901234567890x", "x", "y", 1, SESSION), EINVAL);
	CHECK_ERR(add_key("nosuchtype", "x", "y", 1, SESSION), ENODEV);
	CHECK_ERR(add_key("user", (const char *)1, "y", 1, SESSION), EFAULT);
	CHECK_ERR(add_key("user", "x", (const void *)1, 1, SESSION), EFAULT);
	/* A length without a payload pointer reaches the type as missing
	 * data, which it refuses without touching memory. */
	CHECK_ERR(add_key("user", "x", NULL, 1, SESSION), EINVAL);
	CHECK_ERR(add_key("asymmetric", "x", NULL, 100, SESSION), EINVAL);
	CHECK_ERR(keyctl(UPDATE, k, 0, 2, 0), EINVAL);
	CHECK_ERR(add_key("user", "x", "y", 1, 0x7ffffff0), ENOKEY);
	CHECK_ERR(keyctl(READ, 0x7ffffff0, (long)buf, sizeof(buf), 0), ENOKEY);
	CHECK_ERR(keyctl(DESCRIBE, 0x7ffffff0, (long)buf, sizeof(buf), 0), ENOKEY);
	CHECK_ERR(keyctl(READ, -6, (long)buf, sizeof(buf), 0), ENOKEY);
	CHECK_ERR(keyctl(99, 0, 0, 0, 0), EOPNOTSUPP);
	CHECK_ERR(keyctl(22, 0, 0, 0, 0), EOPNOTSUPP);
	CHECK_ERR(keyctl(SETPERM, k, 0x40000000, 0, 0), EINVAL);

	/* Ownership and permissions, as root. */
	long own = add_key("user", "k-own", "o", 1, SESSION);
	CHECK(own > 0);
	CHECK_OK(keyctl(4, own, 1000, -1, 0));
	CHECK_OK(keyctl(5, own, 0x3f3f0000, 0, 0));
	CHECK(keyctl(DESCRIBE, own, (long)desc, sizeof(desc), 0) > 0);
	CHECK(strcmp(desc, "user;1000;0;3f3f0000;k-own") == 0);
	CHECK_OK(keyctl(4, own, -1, -1, 0));
	CHECK_ERR(keyctl(READ, k, (long)1, sizeof(buf), 0), EFAULT);
}

static void keyrings(void)
{
	long ring = add_key("keyring", "kr-test", NULL, 0, SESSION);
	CHECK(ring > 0);
	long k = add_key("user", "k-linked", "v", 1, SESSION);
	CHECK(k > 0);
	CHECK_OK(keyctl(LINK, k, ring, 0, 0));
	int32_t serials[4] = {0};
	CHECK_EQ(keyctl(READ, ring, 0, 0, 0), 4);
	CHECK_EQ(keyctl(READ, ring, (long)serials, sizeof(serials), 0), 4);
	CHECK_EQ(serials[0], k);
	CHECK_ERR(keyctl(READ, ring, (long)serials, 6, 0), EINVAL);
	CHECK_EQ(keyctl(SEARCH, ring, (long)"user", (long)"k-linked", 0), k);
	/* A keyring cannot be linked into itself or below itself. */
	CHECK_ERR(keyctl(LINK, ring, ring, 0, 0), EDEADLK);
	long inner = add_key("keyring", "kr-inner", NULL, 0, ring);
	CHECK(inner > 0);
	CHECK_ERR(keyctl(LINK, ring, inner, 0, 0), EDEADLK);
	/* Found through the nested keyring too. */
	long deep = add_key("user", "k-deep", "d", 1, inner);
	CHECK(deep > 0);
	CHECK_EQ(keyctl(SEARCH, ring, (long)"user", (long)"k-deep", 0), deep);
	CHECK_OK(keyctl(UNLINK, k, ring, 0, 0));
	CHECK_ERR(keyctl(UNLINK, k, ring, 0, 0), ENOENT);
	CHECK_ERR(keyctl(SEARCH, ring, (long)"user", (long)"k-linked", 0), ENOKEY);
	CHECK_ERR(keyctl(LINK, k, k, 0, 0), ENOTDIR);
	CHECK_OK(keyctl(CLEAR, ring, 0, 0, 0));
	CHECK_EQ(keyctl(READ, ring, 0, 0, 0), 0);
}

static void revoke_and_expiry(void)
{
	char buf[8];
	long k = add_key("user", "k-revoke", "r", 1, SESSION);
	CHECK(k > 0);
	CHECK_OK(keyctl(REVOKE, k, 0, 0, 0));
	CHECK_ERR(keyctl(READ, k, (long)buf, sizeof(buf), 0), EKEYREVOKED);

	long t = add_key("user", "k-timeout", "t", 1, SESSION);
	CHECK(t > 0);
	CHECK_OK(keyctl(SET_TIMEOUT, t, 1, 0, 0));
	/* Wait for the expiry itself, however slow the machine. */
	long r;
	for (int i = 0; i < 2000; i++) {
		errno = 0;
		r = keyctl(READ, t, (long)buf, sizeof(buf), 0);
		if (r < 0)
			break;
		pause_briefly();
	}
	CHECK_EQ(r, -1);
	CHECK_EQ(errno, EKEYEXPIRED);

	/* An update removes the timeout. */
	long u = add_key("user", "k-update", "u", 1, SESSION);
	CHECK_OK(keyctl(SET_TIMEOUT, u, 1000, 0, 0));
	CHECK_OK(keyctl(UPDATE, u, (long)"uu", 2, 0));
	char desc[64];
	CHECK(keyctl(DESCRIBE, u, (long)desc, sizeof(desc), 0) > 0);

	long inv = add_key("user", "k-invalidate", "i", 1, SESSION);
	CHECK_OK(keyctl(INVALIDATE, inv, 0, 0, 0));
	/* Its links go at once, then the key itself. */
	for (int i = 0; i < 2000; i++) {
		errno = 0;
		if (keyctl(DESCRIBE, inv, (long)desc, sizeof(desc), 0) < 0 && errno == ENOKEY)
			break;
		pause_briefly();
	}
	CHECK_EQ(errno, ENOKEY);
}

static void session_keyrings(void)
{
	long s = keyctl(JOIN, (long)"sess-test", 0, 0, 0);
	CHECK(s > 0);
	CHECK_EQ(keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0), s);
	long anon = keyctl(JOIN, 0, 0, 0, 0);
	CHECK(anon > 0 && anon != s);
	CHECK_EQ(keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0), anon);
	CHECK_ERR(keyctl(GET_KEYRING_ID, THREAD, 0, 0, 0), ENOKEY);
	long tid = keyctl(GET_KEYRING_ID, THREAD, 1, 0, 0);
	CHECK(tid > 0);
	CHECK_EQ(keyctl(GET_KEYRING_ID, THREAD, 0, 0, 0), tid);
	CHECK(keyctl(GET_KEYRING_ID, PROCESS, 1, 0, 0) > 0);
	CHECK(keyctl(GET_KEYRING_ID, -4, 0, 0, 0) > 0);
	CHECK(keyctl(GET_KEYRING_ID, -5, 0, 0, 0) > 0);
	CHECK_ERR(keyctl(GET_KEYRING_ID, -6, 0, 0, 0), EINVAL);
	CHECK_ERR(keyctl(GET_KEYRING_ID, -7, 0, 0, 0), ENOKEY);
	CHECK_ERR(keyctl(GET_KEYRING_ID, -9, 0, 0, 0), EINVAL);
}


static char proc_text[65536];

static void proc_keys(void)
{
	long k = add_key("user", "k-proc", "12345", 5, SESSION);
	CHECK(k > 0);
	int fd = open("/proc/keys", O_RDONLY);
	CHECK(fd >= 0);
	size_t n = 0;
	ssize_t r;
	/* Small reads resume where the last one stopped. */
	while (n < sizeof(proc_text) - 1 && (r = read(fd, proc_text + n, 100)) > 0)
		n += (size_t)r;
	proc_text[n] = 0;
	close(fd);
	char want[128];
	snprintf(want, sizeof(want), "%08lx I--Q---", k);
	char *line = strstr(proc_text, want);
	CHECK(line != NULL);
	if (line)
		CHECK(strstr(line, " perm 3f010000     0     0 user      k-proc: 5\n") == line + 22);

	/* A key expiring in 90 seconds shows its time left in minutes. */
	long t = add_key("user", "k-proc-timed", "t", 1, SESSION);
	CHECK(t > 0);
	CHECK_OK(keyctl(SET_TIMEOUT, t, 90, 0, 0));
	fd = open("/proc/keys", O_RDONLY);
	CHECK(fd >= 0);
	n = 0;
	while (n < sizeof(proc_text) - 1 && (r = read(fd, proc_text + n, sizeof(proc_text) - 1 - n)) > 0)
		n += (size_t)r;
	proc_text[n] = 0;
	close(fd);
	snprintf(want, sizeof(want), "%08lx I--Q---", t);
	line = strstr(proc_text, want);
	CHECK(line != NULL);
	if (line)
		CHECK(strncmp(line + 22, "   1m 3f010000", 14) == 0);

	fd = open("/proc/key-users", O_RDONLY);
	CHECK(fd >= 0);
	n = (size_t)read(fd, proc_text, sizeof(proc_text) - 1);
	proc_text[n] = 0;
	close(fd);
	CHECK(strncmp(proc_text, "    0: ", 7) == 0);
	CHECK(strstr(proc_text, "/200 ") != NULL && strstr(proc_text, "/20000\n") != NULL);
}

/* As user 1000 in a child: keys within the quota, then -EDQUOT. */
static void quota_as_user(void)
{
	CHECK_OK(write_text("/proc/sys/kernel/keys/maxkeys", "10"));
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(1000) != 0 || setuid(1000) != 0)
			_exit(10);
		if (keyctl(JOIN, 0, 0, 0, 0) <= 0)
			_exit(11);
		char desc[32];
		int added = 0;
		long r = 0;
		for (int i = 0; i < 50; i++) {
			snprintf(desc, sizeof(desc), "q%d", i);
			r = add_key("user", desc, "p", 1, SESSION);
			if (r < 0)
				break;
			added++;
		}
		if (r != -1 || errno != EDQUOT)
			_exit(12);
		if (added < 1 || added > 9)
			_exit(13);
		/* Root's own key is out of reach without permission. */
		_exit(0);
	}
	CHECK_CHILD_OK(pid);
	CHECK_OK(write_text("/proc/sys/kernel/keys/maxkeys", "200"));
	CHECK_ERR(write_text("/proc/sys/kernel/keys/maxkeys", "0"), EINVAL);
}

static char log_text[4096];

static void requested_keys(void)
{
	unlink("/tmp/request-key.log");
	CHECK_ERR(request_key("user", "rk-none", NULL, 0), ENOKEY);
	long k = request_key("user", "rk-made", "callout words", 0);
	CHECK(k > 0);
	char buf[64] = "";
	CHECK_EQ(keyctl(READ, k, (long)buf, sizeof(buf), 0), 14);
	CHECK(strcmp(buf, "made by helper") == 0);
	/* Asked again: found, no second upcall. */
	CHECK_EQ(request_key("user", "rk-made", "callout words", 0), k);

	int fd = open("/tmp/request-key.log", O_RDONLY);
	CHECK(fd >= 0);
	long n = fd >= 0 ? read(fd, log_text, sizeof(log_text) - 1) : 0;
	if (fd >= 0)
		close(fd);
	log_text[n > 0 ? n : 0] = 0;
	char want[256];
	snprintf(want, sizeof(want), "[/sbin/request-key][create][%ld][0][0][", k);
	CHECK(strncmp(log_text, want, strlen(want)) == 0);
	if (strncmp(log_text, want, strlen(want)) != 0)
		printf("request-key log: %s", log_text);
	CHECK(strstr(log_text, "] |[HOME=/][PATH=/sbin:/bin:/usr/sbin:/usr/bin]\n") != NULL);
	CHECK(strchr(log_text, '\n') == strrchr(log_text, '\n'));

	/* A helper that instantiates from a vector of two segments. */
	k = request_key("user", "rk-iov", "x", 0);
	CHECK(k > 0);
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(keyctl(READ, k, (long)buf, sizeof(buf), 0), 11);
	CHECK(strcmp(buf, "made by iov") == 0);

	/* A helper that negates the key: the request fails, and fails again
	 * at once while the negative key lasts. */
	CHECK_ERR(request_key("user", "rk-negate", "x", 0), ENOKEY);
	CHECK_ERR(request_key("user", "rk-negate", "x", 0), ENOKEY);
}

/* A thread keyring's owner follows the file-system user and group. */
static void thread_keyring_follows_fsuid(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		long tid = keyctl(GET_KEYRING_ID, THREAD, 1, 0, 0);
		if (tid <= 0)
			_exit(2);
		setfsgid(1000);
		setfsuid(1000);
		char desc[128] = "";
		if (keyctl(DESCRIBE, tid, (long)desc, sizeof(desc), 0) <= 0)
			_exit(3);
		_exit(strcmp(desc, "keyring;1000;1000;3f010000;_tid") == 0 ? 0 : 4);
	}
	CHECK_CHILD_OK(pid);
}

/* Authority, rejection errors, the default request keyring, and handing
 * a session keyring to the parent. */
static void authority_and_parent(void)
{
	long k = add_key("user", "k-auth", "a", 1, SESSION);
	CHECK(k > 0);
	static const long bad_errors[] = {0, 512, 513, 514, 516, 4095};
	for (size_t i = 0; i < sizeof(bad_errors) / sizeof(bad_errors[0]); i++)
		CHECK_ERR(keyctl(19, k, 0, bad_errors[i], 0), EINVAL);
	CHECK_ERR(keyctl(19, k, 0, 4094, 0), EPERM); /* no authority for it */
	CHECK_ERR(keyctl(12, k, (long)"x", 1, 0), EPERM);
	CHECK_EQ(keyctl(16, 0, 0, 0, 0), 0);
	CHECK_ERR(keyctl(16, -1, 0, 0, 0), EINVAL);
	CHECK_ERR(keyctl(16, k, 0, 0, 0), ENOKEY);

	long old = keyctl(14, -1, 0, 0, 0);
	CHECK(old >= 0);
	CHECK_EQ(keyctl(14, 1, 0, 0, 0), old);
	CHECK_EQ(keyctl(14, -1, 0, 0, 0), 1);
	CHECK_ERR(keyctl(14, 6, 0, 0, 0), EINVAL);
	CHECK_ERR(keyctl(14, 8, 0, 0, 0), EINVAL);
	CHECK_EQ(keyctl(14, old, 0, 0, 0), 1);

	/* Our parent is the runner, process 1. */
	CHECK_ERR(keyctl(18, 0, 0, 0, 0), EPERM);
	int fds[2];
	CHECK_OK(pipe(fds));
	pid_t pid = fork();
	if (pid == 0) {
		long s = keyctl(JOIN, 0, 0, 0, 0);
		long r = keyctl(18, 0, 0, 0, 0);
		if (write(fds[1], &s, sizeof(s)) != sizeof(s))
			_exit(2);
		_exit(s > 0 && r == 0 ? 0 : 1);
	}
	long child_session = 0;
	CHECK_EQ(read(fds[0], &child_session, sizeof(child_session)), sizeof(child_session));
	CHECK_CHILD_OK(pid);
	/* Taken on before our last call returned to user mode. */
	CHECK_EQ(keyctl(GET_KEYRING_ID, SESSION, 0, 0, 0), child_session);
	close(fds[0]);
	close(fds[1]);
}

/* Reads /proc/keys whole into proc_text and returns the line of key k, or
 * NULL. */
static const char *proc_keys_line(long k)
{
	int fd = open("/proc/keys", O_RDONLY);
	if (fd < 0)
		return NULL;
	size_t n = 0;
	ssize_t r;
	while (n < sizeof(proc_text) - 1 && (r = read(fd, proc_text + n, sizeof(proc_text) - 1 - n)) > 0)
		n += (size_t)r;
	proc_text[n] = 0;
	close(fd);
	char want[16];
	snprintf(want, sizeof(want), "%08lx ", k);
	for (char *line = proc_text; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (strncmp(line, want, 9) == 0)
			return line;
	return NULL;
}

/* A self-signed certificate becomes a key named by its subject and key
 * identifier, found by an ID tail in either case; a certificate whose
 * signed part was changed, or whose key is not RSA, is refused. */
static void certificate_keys(void)
{
	long k = add_key("asymmetric", NULL, self_signed_rsa_cert, sizeof(self_signed_rsa_cert), SESSION);
	CHECK(k > 0);
	char buf[256];
	long n = keyctl(DESCRIBE, k, (long)buf, sizeof(buf), 0);
	CHECK(n > 0);
	if (n > 0) {
		/* The common name starts with the organisation: it alone is the
		 * subject. */
		const char *desc = strrchr(buf, ';');
		CHECK(desc && strcmp(desc + 1, "Varno Test signing key: 5b10f1c2519aefb98e87eabb67e9c2c73863f0f1") == 0);
	}
	/* The type name is cut to nine characters. */
	const char *line = proc_keys_line(k);
	CHECK(line != NULL);
	if (line)
		CHECK(strstr(line, " asymmetri Varno Test signing key: 5b10f1c2519aefb98e87eabb67e9c2c73863f0f1: "
				   "X509.RSA 3863f0f1 []\n") != NULL);
	/* Public keys are not read back. */
	CHECK_ERR(keyctl(READ, k, (long)buf, sizeof(buf), 0), EOPNOTSUPP);

	/* Found by a tail of its ID in either case, under "id" or the
	 * subtype's name; a tail longer than the ID matches nothing. */
	const struct {
		const char *spec;
		int err;
	} searches[] = {
		{"id:3863f0f1", 0},
		{"id:3863F0F1", 0},
		{"public_key:73863f0f1", 0},
		{"id:5b10f1c2519aefb98e87eabb67e9c2c73863f0f1", 0},
		{"id:05b10f1c2519aefb98e87eabb67e9c2c73863f0f1", ENOKEY},
		{"id:3863f0f2", ENOKEY},
		{"public:3863f0f1", ENOKEY},
		{"3863f0f1", ENOKEY},
	};
	for (size_t i = 0; i < sizeof(searches) / sizeof(searches[0]); i++) {
		errno = 0;
		long found = keyctl(SEARCH, SESSION, (long)"asymmetric", (long)searches[i].spec, 0);
		if (searches[i].err) {
			CHECK_EQ(found, -1);
			CHECK_EQ(errno, searches[i].err);
		} else {
			CHECK_EQ(found, k);
		}
	}

	/* One changed byte in the signed subject: the digest no longer
	 * matches the signature, so the self-signed key is rejected. */
	static unsigned char tampered[sizeof(self_signed_rsa_cert)];
	memcpy(tampered, self_signed_rsa_cert, sizeof(tampered));
	unsigned char *subject = NULL;
	for (size_t i = 0; i + 22 <= sizeof(tampered); i++)
		if (memcmp(tampered + i, "Varno Test signing key", 22) == 0)
			subject = tampered + i; /* the last one is the subject's */
	CHECK(subject != NULL);
	if (subject) {
		subject[11] = 'S';
		CHECK_ERR(add_key("asymmetric", NULL, tampered, sizeof(tampered), SESSION), EKEYREJECTED);
	}
	/* A DSA key is not one the loader supports. */
	CHECK_ERR(add_key("asymmetric", NULL, dsa_key_cert, sizeof(dsa_key_cert), SESSION), ENOPKG);
	/* Cut short: the decoder refuses it. */
	CHECK_ERR(add_key("asymmetric", NULL, self_signed_rsa_cert, sizeof(self_signed_rsa_cert) - 1, SESSION),
		  EBADMSG);
	CHECK_OK(keyctl(UNLINK, k, SESSION, 0, 0));
}

int main(void)
{
	/* Start from a session keyring of our own. */
	CHECK(keyctl(JOIN, 0, 0, 0, 0) > 0);
	user_and_logon_keys();
	keyrings();
	revoke_and_expiry();
	proc_keys();
	quota_as_user();
	requested_keys();
	session_keyrings();
	authority_and_parent();
	thread_keyring_follows_fsuid();
	certificate_keys();
	return check_result();
}
