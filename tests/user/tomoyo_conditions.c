/* TOMOYO's conditions on an execution's arguments and environment, under
 * "security=tomoyo": a child domain in enforcing mode may execute
 * helper-args only with the arguments and environment its entries name,
 * so each execve() is let through or refused by the strings the kernel
 * reads from the new program's argument pages (one argument longer than
 * a page included). Without TOMOYO active there is nothing to check. */
#include <errno.h>
#include <stdlib.h>

#include "tomoyo_policy.h"

#define PROGRAM "/tests/tomoyo_conditions"

/* The child side: "exec ENV ARG..." executes the trigger program with the
 * arguments ARG... and the environment HELPER=count plus ENV ("-": none);
 * the exit status is the execve()'s errno, or helper-args' own (its
 * argument count) when it ran. */
static int child_exec(int argc, char **argv)
{
	char *args[16];
	int n = 0;
	args[n++] = "helper-args";
	for (int i = 3; i < argc && n < 15; i++)
		args[n++] = argv[i];
	args[n] = NULL;
	char *env[3] = {"HELPER=count", NULL, NULL};
	if (strcmp(argv[2], "-"))
		env[1] = argv[2];
	execve(TOMOYO_TRIGGER, args, env);
	return errno;
}

/* Runs the child in its domain; how its execution went. */
static int exec_in_child(const char *env, const char *arg1, const char *arg2, const char *arg3)
{
	pid_t pid = fork();
	if (pid == 0) {
		const char *argv[8] = {PROGRAM, "exec", env, arg1, arg2, arg3, NULL};
		execv(PROGRAM, (char **)argv);
		_exit(255);
	}
	int status = -1;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static int write_domain(const char *domain, const char *lines)
{
	static char text[16384];
	snprintf(text, sizeof(text), "%s\n%s", domain, lines);
	return tomoyo_write(TOMOYO_FILE("domain_policy"), text);
}

int main(int argc, char **argv)
{
	if (argc >= 3 && !strcmp(argv[1], "exec"))
		return child_exec(argc, argv);
	/* This program changes the policy after it is loaded: it joins the
	 * managers while every writer still may. */
	mkdir("/sys", 0755);
	if (mount("sysfs", "/sys", "sysfs", 0, NULL) == 0)
		test_mounted_here("/sys");
	if (mount("securityfs", "/sys/kernel/security", "securityfs", 0, NULL) == 0)
		test_mounted_here("/sys/kernel/security");
	if (access(TOMOYO_DIR, F_OK) == 0)
		CHECK_EQ(tomoyo_write(TOMOYO_FILE("manager"), PROGRAM "\n"), 0);
	if (!tomoyo_set_up(PROGRAM)) {
		printf("TOMOYO is not the active module: nothing to check\n");
		test_unmount_all();
		return check_result();
	}
	/* The program the child executes runs in a domain of its own whose
	 * checks are off, so only the child's execute decision counts. */
	char helper_domain[700];
	snprintf(helper_domain, sizeof(helper_domain), "%s " TOMOYO_TRIGGER, tomoyo_child);
	CHECK_EQ(write_domain(helper_domain, "use_profile 0\n"), 0);
	CHECK_EQ(write_domain(tomoyo_child,
			      "use_profile 3\n"
			      "file execute " TOMOYO_TRIGGER " exec.argv[1]=\"yes\" exec.envp[\"LD_PRELOAD\"]=NULL\n"
			      "file execute " TOMOYO_TRIGGER " exec.argv[2]=\"end\"\n"
			      "file execute " TOMOYO_TRIGGER " exec.argv[1]=\"five\" exec.argv[5]!=\"x\"\n"
			      "file execute " TOMOYO_TRIGGER " exec.argv[1]=\"env\" exec.envp[\"MODE\"]=\"on\"\n"
			      "file execute " TOMOYO_TRIGGER " exec.argv[1]=\"notmode\" exec.envp[\"MODE\"]!=\"on\"\n"),
		 0);
	/* One argument spans more than a page: the next one is read from the
	 * following page. */
	static char long_word[6000];
	memset(long_word, 'w', sizeof(long_word) - 1);
	static const struct {
		const char *env, *arg1, *arg2, *arg3;
		int result; /* helper-args' argument count, or the errno */
	} cases[] = {
		{"-", "yes", NULL, NULL, 2},
		{"-", "no", NULL, NULL, EPERM},
		{"LD_PRELOAD=/x.so", "yes", NULL, NULL, EPERM},
		{"-", "x", "end", NULL, 3},
		{"-", "x", "ending", NULL, EPERM},
		{"-", NULL, "end", NULL, 3}, /* argv[1] is the long word */
		{"-", NULL, "nope", NULL, EPERM},
		{"-", "five", NULL, NULL, 2},
		{"-", "five", "a", "b", 4},
		{"MODE=on", "env", NULL, NULL, 2},
		{"MODE=off", "env", NULL, NULL, EPERM},
		{"-", "env", NULL, NULL, EPERM},
		{"-", "notmode", NULL, NULL, 2},
		{"MODE=off", "notmode", NULL, NULL, 2},
		{"MODE=on", "notmode", NULL, NULL, EPERM},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *arg1 = cases[i].arg1 ? cases[i].arg1 : long_word;
		int got = exec_in_child(cases[i].env, arg1, cases[i].arg2, cases[i].arg3);
		if (got != cases[i].result)
			printf("case %zu (%s %s %s): %d, wanted %d\n", i, cases[i].env, cases[i].arg1 ? arg1 : "<long>",
			       cases[i].arg2 ? cases[i].arg2 : "", got, cases[i].result);
		CHECK_EQ(got, cases[i].result);
	}
	/* A sixth argument "x" fails the "!=" test. */
	pid_t pid = fork();
	if (pid == 0) {
		const char *argv6[] = {PROGRAM, "exec", "-", "five", "a", "b", "c", "x", NULL};
		execv(PROGRAM, (char **)argv6);
		_exit(255);
	}
	int status = -1;
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == EPERM);
	/* Back to disabled for whatever runs next. */
	CHECK_EQ(tomoyo_use_profile(0), 0);
	return check_result();
}
