/* A watch rule, as a daemon sends "-w PATH -p rw -k KEY": the path field,
 * a permission field and a key. A process's open and write of the file
 * in a temporary directory is recorded (its call and the path, with the
 * key); renaming the file onto another name and back keeps the watch on
 * it, each move reported as an update of the rules; a relative path is
 * refused with EINVAL; the rule lists back with its path. A -w rule on the
 * directory (a tree rule) records a file created below it. The machine is
 * put back: no rule, no daemon, auditing as it was. Every wait is a
 * blocking receive or a wait for a child. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>

#include "../../include/uapi/varno/audit.h"
#include "../../include/uapi/varno/netlink.h"
#include "check.h"

static uint32_t next_seq = 1;

static int open_audit_groups(uint32_t groups)
{
	int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_AUDIT);
	if (s < 0)
		return -1;
	struct sockaddr_nl sa = {AF_NETLINK, 0, 0, groups};
	if (bind(s, (struct sockaddr *)&sa, sizeof(sa))) {
		close(s);
		return -1;
	}
	/* A bound on a lost message, not a wait: the test fails instead of
	 * hanging. */
	struct timeval tv = {30, 0};
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	return s;
}

static int open_audit(void)
{
	return open_audit_groups(0);
}

static union {
	struct nlmsghdr nlh;
	unsigned char buf[9000];
} in;
/* The text of the last record received, with a NUL after it. */
static char text[9000];

/* One datagram; 0 when none came. */
static int receive(int s)
{
	long n = recv(s, in.buf, sizeof(in.buf), 0);
	if (n < (long)NLMSG_HDRLEN)
		return 0;
	size_t len = (size_t)n - NLMSG_HDRLEN;
	/* A record's length field counts its text alone. */
	if (in.nlh.nlmsg_type != NLMSG_ERROR && in.nlh.nlmsg_len < len)
		len = in.nlh.nlmsg_len;
	if (len >= sizeof(text))
		len = sizeof(text) - 1;
	memcpy(text, in.buf + NLMSG_HDRLEN, len);
	text[len] = '\0';
	return 1;
}

static long send_msg(int s, int type, int flags, const void *payload, size_t len)
{
	unsigned char buf[2048] = {0};
	struct nlmsghdr *nlh = (struct nlmsghdr *)buf;
	if (len > sizeof(buf) - NLMSG_HDRLEN)
		return -1;
	nlh->nlmsg_len = (uint32_t)(NLMSG_HDRLEN + len);
	nlh->nlmsg_type = (uint16_t)type;
	nlh->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
	nlh->nlmsg_seq = next_seq++;
	if (len)
		memcpy(buf + NLMSG_HDRLEN, payload, len);
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	return sendto(s, buf, nlh->nlmsg_len, 0, (struct sockaddr *)&to, sizeof(to));
}

/* Records that arrived while a request waited for its acknowledgement
 * (kauditd may deliver a record before the acknowledgement of the request
 * that caused it), in order. */
#define SAVED_MAX 32
static struct {
	int type;
	char text[512];
} saved[SAVED_MAX];
static int saved_count;
static int saved_socket = -1; /* the socket they came from */

/* Sends a request asking for an acknowledgement: its error (0 or a
 * negative errno), or 1 when none came. Records that arrive first are
 * skipped. */
static int request(int s, int type, const void *payload, size_t len)
{
	if (send_msg(s, type, NLM_F_ACK, payload, len) < 0)
		return 1;
	const uint32_t seq = next_seq - 1;
	while (receive(s)) {
		if (in.nlh.nlmsg_type == NLMSG_ERROR && in.nlh.nlmsg_seq == seq)
			return ((struct nlmsgerr *)(in.buf + NLMSG_HDRLEN))->error;
		if (in.nlh.nlmsg_type != NLMSG_ERROR && saved_count < SAVED_MAX) {
			saved_socket = s;
			saved[saved_count].type = in.nlh.nlmsg_type;
			/* Cut to the room kept: the markers are near the front. */
			memcpy(saved[saved_count].text, text, sizeof(saved[0].text) - 1);
			saved[saved_count].text[sizeof(saved[0].text) - 1] = '\0';
			saved_count++;
		}
	}
	return 1;
}

/* The next record: a kept one first, else one received; 0 when none came. */
static int next_record(int s)
{
	if (saved_count && s == saved_socket) {
		in.nlh.nlmsg_type = (uint16_t)saved[0].type;
		in.nlh.nlmsg_flags = 0;
		memcpy(text, saved[0].text, sizeof(saved[0].text));
		saved_count--;
		memmove(&saved[0], &saved[1], sizeof(saved[0]) * (size_t)saved_count);
		return 1;
	}
	return receive(s);
}

/* Waits for a message of the type whose text holds needle (any text when
 * needle is NULL): 1 when it came. */
static int wait_for(int s, int type, const char *needle)
{
	while (next_record(s)) {
		if (in.nlh.nlmsg_type == type && (!needle || strstr(text, needle)))
			return 1;
	}
	return 0;
}

static int get_status(int s, struct audit_status *st)
{
	if (request(s, AUDIT_GET, NULL, 0) != 0)
		return -1;
	if (!wait_for(s, AUDIT_GET, NULL))
		return -1;
	if (in.nlh.nlmsg_len != NLMSG_HDRLEN + sizeof(*st))
		return -1;
	memcpy(st, in.buf + NLMSG_HDRLEN, sizeof(*st));
	return 0;
}

static int set_status(int s, const struct audit_status *st, size_t len)
{
	return request(s, AUDIT_SET, st, len);
}

/* A rule being built, with room for its strings. */
static union {
	uint32_t align;
	unsigned char bytes[sizeof(struct audit_rule_data) + 512];
} rule_room;

static struct audit_rule_data *new_rule(uint32_t flags, uint32_t action)
{
	memset(&rule_room, 0, sizeof(rule_room));
	struct audit_rule_data *r = (struct audit_rule_data *)rule_room.bytes;
	r->flags = flags;
	r->action = action;
	return r;
}

static void rule_field(struct audit_rule_data *r, uint32_t type, uint32_t op, uint32_t val)
{
	r->fields[r->field_count] = type;
	r->fieldflags[r->field_count] = op;
	r->values[r->field_count] = val;
	r->field_count++;
}

static void rule_string(struct audit_rule_data *r, uint32_t type, const char *str)
{
	uint32_t len = (uint32_t)strlen(str);
	memcpy(r->buf + r->buflen, str, len);
	r->buflen += len;
	rule_field(r, type, AUDIT_EQUAL, len);
}

static size_t rule_size(const struct audit_rule_data *r)
{
	return sizeof(*r) + r->buflen;
}

/* The serial in a record's stamp "audit(sec.ms:serial): ". */
static unsigned long serial_of(const char *t)
{
	const char *colon = strchr(t, ':');
	return colon ? strtoul(colon + 1, NULL, 10) : 0;
}

static const char key[] = "audit_watch_key";

/* The path rule of the given field type (a watch on a file, a tree on a
 * directory): every call, reads and writes, with the key. */
static size_t make_path_rule(uint32_t type, const char *path, const char *rule_key)
{
	struct audit_rule_data *r = new_rule(AUDIT_FILTER_EXIT, AUDIT_ALWAYS);
	for (int i = 0; i < AUDIT_BITMASK_WORDS; i++)
		r->mask[i] = ~0u;
	rule_string(r, type, path);
	rule_field(r, AUDIT_PERM, AUDIT_EQUAL, AUDIT_PERM_READ | AUDIT_PERM_WRITE);
	rule_string(r, AUDIT_FILTERKEY, rule_key);
	return rule_size(r);
}

static size_t make_watch_rule(const char *path)
{
	return make_path_rule(AUDIT_WATCH, path, key);
}

/* Sets one part of the status: the enabled state or the daemon's id. */
static int change_status(int s, uint32_t mask, uint32_t enabled, uint32_t pid)
{
	struct audit_status st = {0};
	st.mask = mask;
	st.enabled = enabled;
	st.pid = pid;
	return set_status(s, &st, sizeof(st));
}

/* A child opens the file for writing (creating it when asked) and writes
 * to it; the open's call and path records come with the rule's key under
 * one serial. */
static void check_open_recorded_as(int s, const char *path, int create, const char *rule_key)
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(path, O_WRONLY | (create ? O_CREAT | O_EXCL : 0), 0644);
		if (fd < 0)
			_exit(2);
		if (write(fd, "x", 1) != 1)
			_exit(3);
		_exit(close(fd) ? 4 : 0);
	}
	CHECK(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	char want[128];
	snprintf(want, sizeof(want), " pid=%d ", pid);
	CHECK(wait_for(s, AUDIT_SYSCALL, want));
	snprintf(want, sizeof(want), "syscall=%d success=yes ", SYS_open);
	CHECK(strstr(text, want) != NULL);
	char keyed[96];
	snprintf(keyed, sizeof(keyed), " key=\"%s\"", rule_key);
	CHECK(strstr(text, keyed) != NULL);
	const unsigned long serial = serial_of(text);
	char name[160];
	snprintf(name, sizeof(name), "name=\"%s\" inode=", path);
	CHECK(wait_for(s, AUDIT_PATH, name));
	CHECK_EQ(serial_of(text), serial);
	CHECK(wait_for(s, AUDIT_EOE, ""));
	CHECK_EQ(serial_of(text), serial);
}

static void check_open_recorded(int s, const char *path)
{
	check_open_recorded_as(s, path, 0, key);
}

/* A -w rule on a directory is a tree rule: the dir field. A file created
 * below the directory is recorded with its key, and the rule goes again. */
static void directory_rule_records_a_file_made_below_it(int s, const char *dir)
{
	static const char dir_key[] = "audit_watch_dir_key";
	char made[64];
	snprintf(made, sizeof(made), "%s/made", dir);
	size_t len = make_path_rule(AUDIT_DIR, dir, dir_key);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, rule_room.bytes, len), 0);
	check_open_recorded_as(s, made, 1, dir_key);
	len = make_path_rule(AUDIT_DIR, dir, dir_key);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, rule_room.bytes, len), 0);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, rule_room.bytes, len), -ENOENT);
	CHECK_EQ(unlink(made), 0);
}

/* The listing holds the watch rule with its path. */
static int listed(int s, const char *path)
{
	if (request(s, AUDIT_LIST_RULES, NULL, 0) != 0)
		return 0;
	int found = 0;
	while (next_record(s)) {
		if (in.nlh.nlmsg_type == NLMSG_DONE)
			return found;
		if (in.nlh.nlmsg_type != AUDIT_LIST_RULES)
			continue;
		const struct audit_rule_data *r = (const struct audit_rule_data *)(in.buf + NLMSG_HDRLEN);
		size_t len = strlen(path);
		if (r->field_count >= 1 && r->fields[0] == AUDIT_WATCH && r->values[0] == len &&
		    r->buflen >= len && !memcmp(r->buf, path, len))
			found = 1;
	}
	return 0;
}

int main(void)
{
	int s = open_audit();
	CHECK(s >= 0);
	if (s < 0)
		return check_result();
	struct audit_status was;
	CHECK_EQ(get_status(s, &was), 0);
	if (was.enabled == 2) {
		printf("SKIP: the audit configuration is locked\n");
		return check_result();
	}
	CHECK_EQ(was.pid, 0);
	CHECK_EQ(change_status(s, AUDIT_STATUS_ENABLED, 1, 0), 0);
	CHECK_EQ(change_status(s, AUDIT_STATUS_PID, 0, (uint32_t)getpid()), 0);

	char dir[] = "/audit_watch.XXXXXX";
	CHECK(mkdtemp(dir) != NULL);
	char path[64], moved[64];
	snprintf(path, sizeof(path), "%s/f", dir);
	snprintf(moved, sizeof(moved), "%s/g", dir);
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(close(fd), 0);

	/* A relative path names no one file. */
	size_t len = make_watch_rule(path + 1);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, rule_room.bytes, len), -EINVAL);

	len = make_watch_rule(path);
	CHECK_EQ(request(s, AUDIT_ADD_RULE, rule_room.bytes, len), 0);
	CHECK(listed(s, path));
	check_open_recorded(s, path);

	/* Moved away, the name holds nothing; moved back, the file again. */
	char update[160];
	snprintf(update, sizeof(update), "op=\"updated rules\" path=\"%s\" key=\"audit_watch_key\" list=4 res=1",
		 path);
	CHECK_EQ(rename(path, moved), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, update));
	CHECK_EQ(rename(moved, path), 0);
	CHECK(wait_for(s, AUDIT_CONFIG_CHANGE, update));
	check_open_recorded(s, path);

	directory_rule_records_a_file_made_below_it(s, dir);

	/* Put back: no rule, no daemon, auditing as it was. */
	len = make_watch_rule(path);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, rule_room.bytes, len), 0);
	CHECK_EQ(request(s, AUDIT_DEL_RULE, rule_room.bytes, len), -ENOENT);
	CHECK_EQ(unlink(path), 0);
	CHECK_EQ(rmdir(dir), 0);
	CHECK_EQ(change_status(s, AUDIT_STATUS_PID, 0, 0), 0);
	CHECK_EQ(change_status(s, AUDIT_STATUS_ENABLED, was.enabled, 0), 0);
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, 0);
	CHECK_EQ(now.enabled, was.enabled);
	close(s);
	return check_result();
}
