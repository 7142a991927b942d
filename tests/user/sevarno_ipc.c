/* SEVarno's IPC and key hooks met through real system calls, under an
 * enforced policy: a child that moved itself into user_t (through
 * /proc/self/attr/current) uses the message queue, semaphore set, shared
 * memory and key that the kernel's domain made, with only some of the
 * rights on them; keys made after writing /proc/self/attr/keycreate carry
 * that context; and a refused receive is granted and audited in permissive
 * mode. */
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include "sevarno_hooks.h"

#define USER_DOMAIN SVH_DOMAIN("user_t")

#define KEYCTL_DESCRIBE 6
#define KEYCTL_READ 11
#define KEYCTL_GET_SECURITY 17
#define KEY_SPEC_SESSION_KEYRING (-3)

static long add_key(const char *type, const char *desc, const void *payload, size_t plen, long ring)
{
	return syscall(SYS_add_key, type, desc, payload, plen, ring);
}

static long keyctl(long op, long a2, long a3, long a4, long a5)
{
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}

/* Everything outside kernel_t is in any_t: the objects kernel_t makes are
 * labelled kernel_t, and user_t gets only the rights below on them. */
static const struct svp_type types[] = {
	{.name = "any_t", .attribute = 1},
	{.name = "kernel_t"},
	{.name = "security_t", .attrs = svh_any},
	{.name = "unlabeled_t", .attrs = svh_any},
	{.name = "fs_t", .attrs = svh_any},
	{.name = "file_t", .attrs = svh_any},
	{.name = "devnull_t", .attrs = svh_any},
	{.name = "proc_t", .attrs = svh_any},
	{.name = "root_t", .attrs = svh_any},
	{.name = "sysfs_t", .attrs = svh_any},
	{.name = "device_t", .attrs = svh_any},
	{.name = "user_t"},
	{0},
};
static const char *const domains[] = {"kernel_t", "user_t", 0};
static const struct svp_role roles[] = {{.name = "system_r", .types = domains}, {0}};
static const char *const user_roles[] = {"system_r", 0};
static const struct svp_user users[] = {{.name = "system_u", .roles = user_roles}, {0}};

static const char *const p_enter[] = {"dyntransition", "sigkill", 0};
static const char *const p_to_parent[] = {"sigchld", 0};
static const char *const p_use[] = {"use", 0};
static const char *const p_msgq[] = {"associate", "getattr", "write", "unix_read", "unix_write", 0};
static const char *const p_msg[] = {"send", "receive", 0};
static const char *const p_sem[] = {"associate", "getattr", "read", "unix_read", "unix_write", 0};
static const char *const p_shm[] = {"associate", "getattr", "read", "unix_read", "unix_write", 0};
/* No search: the key is not possessed through the keyring either. */
static const char *const p_key[] = {"view", 0};

static struct svh_rules rules;
static struct svp_isid isids[28];

static int load_policy(void)
{
	svh_allow_all(&rules, "kernel_t", "any_t");
	svh_allow_all(&rules, "kernel_t", "kernel_t");
	svh_allow_all(&rules, "user_t", "any_t");
	svh_allow_all(&rules, "user_t", "user_t");
	svh_allow(&rules, "kernel_t", "user_t", "process", p_enter);
	svh_allow(&rules, "kernel_t", "user_t", "key", 0);
	svh_allow(&rules, "user_t", "kernel_t", "process", p_to_parent);
	svh_allow(&rules, "user_t", "kernel_t", "fd", p_use);
	svh_allow(&rules, "user_t", "kernel_t", "msgq", p_msgq);
	svh_allow(&rules, "user_t", "kernel_t", "msg", p_msg);
	svh_allow(&rules, "user_t", "kernel_t", "sem", p_sem);
	svh_allow(&rules, "user_t", "kernel_t", "shm", p_shm);
	svh_allow(&rules, "user_t", "kernel_t", "key", p_key);
	svh_allow_associate(&rules);
	svh_isids(isids);

	struct svp_policy p = {0};
	p.all_system_classes = 1;
	p.types = types;
	p.roles = roles;
	p.users = users;
	p.rules = rules.r;
	p.isids = isids;
	p.fs_use = svh_fs_use;
	p.genfs = svh_genfs;
	return svh_load(&p);
}

struct msgbuf1 {
	long mtype;
	char mtext[8];
};

/* What the child in user_t checks. */
static int child_user(int q, int sem, int shm, long key)
{
	struct msgbuf1 m = {1, "hello"};

	/* Message queue: send, stat, but no receive, removal or info. */
	CHECK_OK(msgsnd(q, &m, sizeof(m.mtext), IPC_NOWAIT));
	struct msqid_ds qs;
	CHECK_OK(msgctl(q, IPC_STAT, &qs));
	/* A message the task may not receive is passed over. */
	CHECK_ERR(msgrcv(q, &m, sizeof(m.mtext), 0, IPC_NOWAIT), ENOMSG);
	CHECK_ERR(msgctl(q, IPC_RMID, 0), EACCES);
	struct msginfo info;
	CHECK_ERR(msgctl(0, IPC_INFO, (struct msqid_ds *)&info), EACCES);

	/* Semaphores: waiting for zero only reads; changing a value writes. */
	struct sembuf zero = {0, 0, IPC_NOWAIT}, up = {0, 1, IPC_NOWAIT};
	CHECK_OK(semop(sem, &zero, 1));
	CHECK_ERR(semop(sem, &up, 1), EACCES);
	CHECK_EQ(semctl(sem, 0, GETVAL), 0);
	CHECK_ERR(semctl(sem, 0, SETVAL, 1), EACCES);

	/* Shared memory: read-only attachment only, no locking. */
	void *p = shmat(shm, 0, SHM_RDONLY);
	CHECK(p != (void *)-1);
	if (p != (void *)-1)
		shmdt(p);
	CHECK(shmat(shm, 0, 0) == (void *)-1 && errno == EACCES);
	CHECK_ERR(shmctl(shm, SHM_LOCK, 0), EACCES);

	/* The key: described, never read. */
	char buf[128];
	CHECK(keyctl(KEYCTL_DESCRIBE, key, (long)buf, sizeof(buf), 0) > 0);
	CHECK_ERR(keyctl(KEYCTL_READ, key, (long)buf, sizeof(buf), 0), EACCES);
	return check_failures ? 1 : 0;
}

/* In permissive mode the refused receive goes through. */
static int child_permissive(int q)
{
	struct msgbuf1 m;
	CHECK_EQ(msgrcv(q, &m, sizeof(m.mtext), 0, IPC_NOWAIT), (long)sizeof(m.mtext));
	return check_failures ? 1 : 0;
}

/* A child that becomes user_t and runs the checks of mode: its exit
 * status, or -1. */
static int run_child(int permissive, int q, int sem, int shm, long key)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (svh_set_attr("current", USER_DOMAIN) != (long)strlen(USER_DOMAIN))
			_exit(98);
		_exit(permissive ? child_permissive(q) : child_user(q, sem, shm, key));
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void key_contexts(void)
{
	char buf[256];
	/* A key carries its maker's context, or the keycreate context. */
	long k1 = add_key("user", "sevarno-mine", "a", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(k1 > 0);
	long n = keyctl(KEYCTL_GET_SECURITY, k1, (long)buf, sizeof(buf), 0);
	CHECK(n > 0);
	CHECK(n > 0 && strcmp(buf, SVH_DOMAIN("kernel_t")) == 0);
	CHECK_EQ(svh_set_attr("keycreate", USER_DOMAIN), (long)strlen(USER_DOMAIN));
	CHECK(svh_attr("keycreate", buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, USER_DOMAIN) == 0);
	long k2 = add_key("user", "sevarno-theirs", "b", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(k2 > 0);
	n = keyctl(KEYCTL_GET_SECURITY, k2, (long)buf, sizeof(buf), 0);
	CHECK(n > 0 && strcmp(buf, USER_DOMAIN) == 0);
	CHECK_EQ(svh_set_attr("keycreate", "\n"), 1);
	CHECK_EQ(svh_attr("keycreate", buf, sizeof(buf)), 0);
}

int main(void)
{
	if (!svh_mount()) {
		test_unmount_all();
		return check_result();
	}
	if (!load_policy())
		return 1;
	int q = msgget(IPC_PRIVATE, 0666);
	int sem = semget(IPC_PRIVATE, 1, 0666);
	int shm = shmget(IPC_PRIVATE, 4096, 0666);
	CHECK(q >= 0 && sem >= 0 && shm >= 0);
	long key = add_key("user", "sevarno-ipc", "secret", 6, KEY_SPEC_SESSION_KEYRING);
	CHECK(key > 0);
	CHECK_OK(keyctl(5 /* KEYCTL_SETPERM */, key, 0x3f3f3f3f, 0, 0));

	/* Permissive first, while the kernel log still takes every record
	 * (it passes a few per interval): the refused receive goes through
	 * and is audited. */
	struct msgbuf1 m = {1, "first"};
	CHECK_OK(msgsnd(q, &m, sizeof(m.mtext), IPC_NOWAIT));
	CHECK_EQ(run_child(1, q, sem, shm, key), 0);
	const char *const words[] = {"avc:  denied  { read }", "tclass=msgq", "permissive=1", 0};
	CHECK(svh_log_has(words));

	svh_enforce(1);
	CHECK_EQ(run_child(0, q, sem, shm, key), 0);
	key_contexts();

	CHECK_OK(msgctl(q, IPC_RMID, 0));
	CHECK_OK(semctl(sem, 0, IPC_RMID));
	CHECK_OK(shmctl(shm, IPC_RMID, 0));
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
