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

#include "audit_nl.h"
#include "check.h"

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
	struct audit_status was;
	int s = open_audit_unlocked(&was);
	if (s < 0)
		return check_result();
	become_daemon(s);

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
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_PID, 0, 0), 0);
	CHECK_EQ(set_enabled_pid(s, AUDIT_STATUS_ENABLED, was.enabled, 0), 0);
	struct audit_status now;
	CHECK_EQ(get_status(s, &now), 0);
	CHECK_EQ(now.pid, 0);
	CHECK_EQ(now.enabled, was.enabled);
	close(s);
	return check_result();
}
