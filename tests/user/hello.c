/* What `make run` boots: says which kernel runs and how much memory it
 * has, then echoes each line typed on the console. */
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

int main(void)
{
	struct utsname u;
	if (uname(&u) == 0)
		printf("Hello from user space on %s %s %s (%s)\n", u.sysname, u.release, u.version,
		       u.machine);
	struct sysinfo si;
	if (sysinfo(&si) == 0) {
		unsigned long unit = si.mem_unit ? si.mem_unit : 1;
		printf("Memory: %lu KiB total, %lu KiB free; %u processes; up %ld s\n",
		       si.totalram * unit / 1024, si.freeram * unit / 1024, si.procs, si.uptime);
	}
	printf("Type a line and it comes back (there is no shell yet).\n");
	fflush(stdout);
	char line[512];
	for (;;) {
		write(1, "> ", 2);
		ssize_t n = read(0, line, sizeof(line) - 1);
		if (n <= 0)
			break;
		line[n] = 0;
		printf("you typed: %s", line);
		if (line[n - 1] != '\n')
			printf("\n");
		fflush(stdout);
	}
	printf("\nno more input\n");
	fflush(stdout);
	for (;;)
		pause();
}
