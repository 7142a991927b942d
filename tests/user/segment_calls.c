/*
 * The calls that give a program its own segments and I/O ports, used as
 * programs use them: the local descriptor table (modify_ldt: growth, reads
 * past the table, the default table, the old and new write forms, a copy
 * in a forked child), the thread-area descriptors of the GDT (through the
 * 32-bit table, which alone has them: allocation, refusals, a selector
 * that reaches memory) and port access (ioperm, iopl), with the error of
 * every bad argument.
 */
#include <signal.h>
#include <stdint.h>
#include <sys/io.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "capabilities.h"
#include "check.h"
#include "ldt_desc.h"

#ifndef __x86_64__
#error "segment_calls is a 64-bit program"
#endif

#define CAP_SYS_RAWIO 17



/* A present, writable 32-bit data segment. */
static struct ldt_desc data_desc(unsigned int entry, unsigned int base, unsigned int limit)
{
	struct ldt_desc d;
	memset(&d, 0, sizeof(d));
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = limit;
	d.seg_32bit = 1;
	return d;
}

/* The table as a read of the whole of it returns. */
static unsigned char table[65536 + 16];

static unsigned long long table_entry(unsigned int entry)
{
	unsigned long long raw;
	memcpy(&raw, table + entry * 8, 8);
	return raw;
}

static int all_zero(const unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

static void read_table(void)
{
	memset(table, 0xaa, sizeof(table));
	CHECK_EQ(modify_ldt(0, table, 65537), 65536);
	CHECK_EQ(table[65536], 0xaa);
}

static void ldt_reads_and_writes(void)
{
	/* The default table: at most 128 bytes, all zero. */
	unsigned char buf[256];
	memset(buf, 0xaa, sizeof(buf));
	CHECK_EQ(modify_ldt(2, buf, 200), 128);
	CHECK(all_zero(buf, 128));
	CHECK_EQ(buf[128], 0xaa);
	CHECK_ERR(modify_ldt(2, (void *)8, 16), EFAULT);

	/* No table yet: a read returns nothing. */
	CHECK_EQ(modify_ldt(0, buf, sizeof(buf)), 0);

	/* Entry 600 grows the table to two pages' worth (1,024 entries). */
	struct ldt_desc d = data_desc(600, 0x1000, 0xfff);
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);
	read_table();
	CHECK_EQ(table_entry(600), 0x0040f20010000fffULL);
	CHECK(all_zero(table, 600 * 8));
	CHECK(all_zero(table + 601 * 8, 65536 - 601 * 8));

	/* A short read returns what was asked. */
	memset(buf, 0xaa, sizeof(buf));
	CHECK_EQ(modify_ldt(0, buf, 24), 24);
	CHECK(all_zero(buf, 24));
	CHECK_EQ(buf[24], 0xaa);

	struct {
		const char *what;
		int func;
		struct ldt_desc d;
		unsigned long count;
		int err;
	} refused[] = {
		{"an unknown function", 3, data_desc(1, 0, 0xfff), 16, ENOSYS},
		{"a short record", 0x11, data_desc(1, 0, 0xfff), 15, EINVAL},
		{"a long record", 1, data_desc(1, 0, 0xfff), 17, EINVAL},
		{"entry 8192", 0x11, data_desc(8192, 0, 0xfff), 16, EINVAL},
		{"conforming code, old form", 1, data_desc(1, 0, 0xfff), 16, EINVAL},
		{"conforming code, present", 0x11, data_desc(1, 0, 0xfff), 16, EINVAL},
	};
	refused[4].d.contents = 3;
	refused[5].d.contents = 3;
	for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		errno = 0;
		if (modify_ldt(refused[i].func, &refused[i].d, refused[i].count) != -1 ||
		    errno != refused[i].err)
			printf("modify_ldt with %s:\n", refused[i].what);
		CHECK_ERR(modify_ldt(refused[i].func, &refused[i].d, refused[i].count), refused[i].err);
	}
	CHECK_ERR(modify_ldt(0x11, (void *)8, 16), EFAULT);
	CHECK_ERR(modify_ldt(0, (void *)8, 16), EFAULT);

	/* Conforming code is taken when not present (the new form only). */
	d = data_desc(1, 0, 0xfff);
	d.contents = 3;
	d.seg_not_present = 1;
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);

	/* The old form has no available bit; the new one keeps it. */
	d = data_desc(2, 0x2000, 0xfff);
	d.useable = 1;
	CHECK_EQ(modify_ldt(1, &d, sizeof(d)), 0);
	d.entry_number = 3;
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);
	read_table();
	CHECK_EQ(table_entry(2), 0x0040f20020000fffULL);
	CHECK_EQ(table_entry(3), 0x0050f20020000fffULL);
	CHECK(table_entry(1) != 0);

	/* Base and limit 0 clear an entry in the old form, or with the empty
	 * record in the new; otherwise they make a one-byte segment. */
	d = data_desc(2, 0, 0);
	CHECK_EQ(modify_ldt(1, &d, sizeof(d)), 0);
	d = data_desc(3, 0, 0);
	d.seg_32bit = 0;
	d.read_exec_only = 1;
	d.seg_not_present = 1;
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);
	d = data_desc(4, 0, 0);
	CHECK_EQ(modify_ldt(0x11, &d, sizeof(d)), 0);
	read_table();
	CHECK_EQ(table_entry(2), 0);
	CHECK_EQ(table_entry(3), 0);
	CHECK_EQ(table_entry(4), 0x0040f20000000000ULL);

	/* A forked child has its own copy of the table. */
	pid_t pid = fork();
	CHECK_OK(pid);
	if (pid == 0) {
		read_table();
		int same = table_entry(600) == 0x0040f20010000fffULL && table_entry(1) != 0;
		struct ldt_desc c = data_desc(600, 0, 0);
		_exit(same && modify_ldt(1, &c, sizeof(c)) == 0 ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	read_table();
	CHECK_EQ(table_entry(600), 0x0040f20010000fffULL);
}

/* The 32-bit thread-area calls, through int 0x80 (the 32-bit table). */
enum { nr32_set_thread_area = 243, nr32_get_thread_area = 244 };

static long int80(long nr, void *arg)
{
	long ret;
	__asm__ volatile("int $0x80"
			 : "=a"(ret)
			 : "a"(nr), "b"(arg)
			 : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

/* Below 4 GiB in a static program, so that 32 bits name them. */
static struct ldt_desc tls_rec;
static volatile unsigned int tls_target = 0x5eed1e55;

static long set_area(struct ldt_desc d)
{
	tls_rec = d;
	return int80(nr32_set_thread_area, &tls_rec);
}

static void thread_area(void)
{
	CHECK((uintptr_t)&tls_rec < 0x100000000UL && (uintptr_t)&tls_target < 0x100000000UL);

	/* Entry -1 takes the first free slot and reports it. The C library
	 * may hold slot 12 for its FS base (a base below 4 GiB is set through
	 * it); 14 is free. */
	unsigned int last = 11;
	for (int i = 0; i < 3; i++) {
		long r = set_area(data_desc(-1u, 0x3000, 0xfff));
		if (r == -ESRCH)
			break;
		CHECK_EQ(r, 0);
		CHECK(tls_rec.entry_number > last && tls_rec.entry_number <= 14);
		last = tls_rec.entry_number;
	}
	CHECK_EQ(last, 14);
	CHECK_EQ(set_area(data_desc(-1u, 0, 0xfffff)), -ESRCH);

	/* The empty record frees a slot, which -1 then finds. */
	struct ldt_desc empty = data_desc(14, 0, 0);
	empty.seg_32bit = 0;
	empty.read_exec_only = 1;
	empty.seg_not_present = 1;
	CHECK_EQ(set_area(empty), 0);
	CHECK_EQ(set_area(data_desc(-1u, (unsigned int)(uintptr_t)&tls_target, 0xfffff)), 0);
	CHECK_EQ(tls_rec.entry_number, 14);

	struct ldt_desc bad[5];
	for (int i = 0; i < 5; i++)
		bad[i] = data_desc(14, 0x3000, 0xfff);
	bad[0].seg_32bit = 0;
	bad[1].contents = 2;
	bad[2].seg_not_present = 1;
	bad[3].entry_number = 11;
	bad[4].entry_number = 15;
	for (int i = 0; i < 5; i++) {
		if (set_area(bad[i]) != -EINVAL)
			printf("refused thread-area record %d was taken\n", i);
		CHECK_EQ(set_area(bad[i]), -EINVAL);
	}
	CHECK_EQ(int80(nr32_set_thread_area, (void *)8), -EFAULT);

	/* Read back: the record as written, lm 0. */
	memset(&tls_rec, 0xff, sizeof(tls_rec));
	tls_rec.entry_number = 14;
	CHECK_EQ(int80(nr32_get_thread_area, &tls_rec), 0);
	CHECK_EQ(tls_rec.entry_number, 14);
	CHECK_EQ(tls_rec.base_addr, (unsigned int)(uintptr_t)&tls_target);
	CHECK_EQ(tls_rec.limit, 0xfffff);
	CHECK(tls_rec.seg_32bit && !tls_rec.contents && !tls_rec.read_exec_only);
	CHECK(!tls_rec.limit_in_pages && !tls_rec.seg_not_present && !tls_rec.useable && !tls_rec.lm);
	tls_rec.entry_number = 15;
	CHECK_EQ(int80(nr32_get_thread_area, &tls_rec), -EINVAL);
	CHECK_EQ(int80(nr32_get_thread_area, (void *)8), -EFAULT);

	/* Slot 14's selector reaches the memory at its base. */
	unsigned int seen;
	__asm__ volatile("movw %w1, %%gs\n\t"
			 "movl %%gs:0, %0\n\t"
			 "movw %w2, %%gs"
			 : "=r"(seen)
			 : "r"(14 * 8 + 3), "r"(0)
			 : "memory");
	CHECK_EQ(seen, 0x5eed1e55);
}

/* Runs fn in a child; returns the signal that ended it, or 0. */
static int child_signal(void (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		fn();
		_exit(0);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

static void read_port_80(void)
{
	(void)inb(0x80);
}

static void withdraw_then_read_port_80(void)
{
	if (ioperm(0x80, 1, 0))
		_exit(2);
	(void)inb(0x80);
}

static unsigned long flags_iopl(void)
{
	unsigned long flags;
	__asm__ volatile("pushfq\n\tpopq %0" : "=r"(flags));
	return (flags >> 12) & 3;
}

static void without_rawio(void)
{
	if (drop_effective(CAP_SYS_RAWIO))
		_exit(3);
	int ok = ioperm(0x3f8, 8, 1) == -1 && errno == EPERM;
	ok &= ioperm(0x3f8, 8, 0) == 0; /* withdrawing needs nothing */
	ok &= iopl(3) == -1 && errno == EPERM;
	ok &= iopl(0) == 0;
	ok &= iopl(4) == -1 && errno == EINVAL;
	_exit(ok ? 0 : 1);
}

static void ports(void)
{
	CHECK_ERR(ioperm(65535, 2, 1), EINVAL);
	CHECK_ERR(ioperm(65536, 1, 0), EINVAL);
	CHECK_ERR(ioperm(0x80, -1UL, 0), EINVAL);

	/* Granted, a port reads; the child inherits the grant; withdrawn,
	 * the read faults. */
	CHECK_EQ(ioperm(0x80, 1, 1), 0);
	read_port_80();
	CHECK_EQ(child_signal(read_port_80), 0);
	CHECK_EQ(child_signal(withdraw_then_read_port_80), SIGSEGV);
	CHECK_EQ(ioperm(0x80, 1, 0), 0);
	CHECK_EQ(child_signal(read_port_80), SIGSEGV);

	CHECK_EQ(child_signal(without_rawio), 0);

	/* The level reaches the flags, and stays across later calls. */
	CHECK_ERR(iopl(4), EINVAL);
	CHECK_EQ(iopl(3), 0);
	CHECK_EQ(flags_iopl(), 3);
	CHECK_EQ(getppid() > 0, 1);
	CHECK_EQ(flags_iopl(), 3);
	CHECK_EQ(child_signal(read_port_80), 0);
	CHECK_EQ(iopl(0), 0);
	CHECK_EQ(flags_iopl(), 0);
	CHECK_EQ(child_signal(read_port_80), SIGSEGV);
}

int main(void)
{
	ldt_reads_and_writes();
	thread_area();
	ports();
	return check_result();
}
