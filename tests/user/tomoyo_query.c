/* TOMOYO's supervision of an enforcing domain through "query", under
 * "security=tomoyo": with nobody holding the file a violation fails at
 * once; a manager holding it reads each query (one per read, NUL ended,
 * "Q<serial>-<retry>" first) and answers: 1 lets the request through, 3
 * makes the kernel ask again with the retry count raised, anything else
 * refuses; a malformed answer line is taken without error. */
#include <poll.h>
#include <stdlib.h>

#include "tomoyo_policy.h"

#define ASKED TOMOYO_TEST_DIR "/asked"

/* Starts the child whose open() will be asked about. */
static pid_t start_child(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl(tomoyo_program, tomoyo_program, "open-read", ASKED, (char *)NULL);
		_exit(255);
	}
	return pid;
}

static int child_result(pid_t pid)
{
	int status = -1;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Waits for the next query and reads it; its serial and retry count, or
 * -1. The minute only keeps a broken kernel from hanging the run. */
static long next_query(int fd, unsigned int *retry)
{
	static char buf[16384];
	for (;;) {
		struct pollfd p = {.fd = fd, .events = POLLIN};
		if (poll(&p, 1, 60000) != 1)
			return -1;
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		if (n < 0)
			return -1;
		if (n == 0)
			continue;
		CHECK_EQ(buf[n - 1], '\0');
		buf[n] = '\0';
		if (!strstr(buf, "\nfile read " ASKED "\n"))
			printf("unexpected query: %s\n", buf);
		CHECK(strstr(buf, "\nfile read " ASKED "\n") != NULL);
		CHECK(strstr(buf, tomoyo_child) != NULL);
		unsigned int serial;
		if (sscanf(buf, "Q%u-%u\n", &serial, retry) != 2)
			return -1;
		return serial;
	}
}

static void answer(int fd, long serial, int value)
{
	char line[64];
	snprintf(line, sizeof(line), "A%ld=%d\n", serial, value);
	CHECK_EQ(write(fd, line, strlen(line)), (ssize_t)strlen(line));
}

int main(int argc, char **argv)
{
	if (tomoyo_is_child(argc, argv))
		return tomoyo_child_main(argc, argv);
	if (!tomoyo_set_up("/tests/tomoyo_query")) {
		printf("TOMOYO is not the active module: nothing to check\n");
		test_unmount_all();
		return check_result();
	}
	int fd = open(ASKED, O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
	CHECK_EQ(tomoyo_use_profile(3), 0);

	/* Nobody watching: refused at once. */
	CHECK_EQ(child_result(start_child()), EPERM);

	int q = open(TOMOYO_FILE("query"), O_RDWR);
	CHECK(q >= 0);
	if (q < 0)
		return check_result();
	/* A malformed line is dropped without failing the write. */
	CHECK_EQ(write(q, "nonsense\n", 9), 9);

	unsigned int retry = 99;
	pid_t pid = start_child();
	long serial = next_query(q, &retry);
	CHECK(serial >= 0);
	CHECK_EQ(retry, 0);
	answer(q, serial, 1);
	CHECK_EQ(child_result(pid), 0);

	/* Retry: asked again with the count raised, then refused. */
	pid = start_child();
	serial = next_query(q, &retry);
	CHECK(serial >= 0);
	answer(q, serial, 3);
	long again = next_query(q, &retry);
	CHECK(again > serial);
	CHECK_EQ(retry, 1);
	answer(q, again, 2);
	CHECK_EQ(child_result(pid), EPERM);

	/* The last watcher closing refuses a waiting request. */
	pid = start_child();
	serial = next_query(q, &retry);
	CHECK(serial >= 0);
	close(q);
	CHECK_EQ(child_result(pid), EPERM);

	CHECK_EQ(tomoyo_use_profile(0), 0);
	return check_result();
}
