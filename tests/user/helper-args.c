/* Run by the exec tests: checks the words it was given and answers by its exit status. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	/* "fds KEEP DROP": KEEP must be open, DROP closed. */
	if (argc == 4 && !strcmp(argv[1], "fds"))
		return fcntl(atoi(argv[2]), F_GETFD) >= 0 && fcntl(atoi(argv[3]), F_GETFD) < 0 ? 0 : 1;
	const char *how = getenv("HELPER");
	if (!how)
		return 200;
	if (!strcmp(how, "yes")) {
		if (argc != 3 || strcmp(argv[0], "helper-args") || strcmp(argv[1], "one") ||
		    strcmp(argv[2], "two words"))
			return 201;
	} else if (!strcmp(how, "script")) {
		/* interpreter, its argument, the script */
		if (argc != 3 || strcmp(argv[0], "/tests/helper-args") || strcmp(argv[1], "one") ||
		    strcmp(argv[2], "/tmp/processes-script"))
			return 202;
	}
	return argc;
}
