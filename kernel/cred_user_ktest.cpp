// Credential, identity, limit and host-name calls from real user mode,
// through a blob that runs a script of system calls.
#include <asm/page.h>
#include <asm/user_runner.h>
#include <varno/capability.h>
#include <varno/uidgid.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/utsname.h>
#include <uapi/varno/prctl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sysinfo.h>
#include <uapi/varno/sched.h>
#include <asm/unistd_64.h>

extern "C" const char cred_script_blob[], cred_script_blob_end[];

namespace {

// The data pages: the script in the first, buffers in the second, and the
// unmapped page after them.
constexpr unsigned int DATA_PAGES = 2;
constexpr unsigned long BUF = USER_RUN_DATA + PAGE_SIZE;
constexpr unsigned long UNMAPPED = USER_RUN_DATA + DATA_PAGES * PAGE_SIZE;
constexpr unsigned int MAX_CALLS = 56;

struct script_call {
	unsigned long nr;
	unsigned long args[6];
	long result;
};
static_assert(sizeof(script_call) == 64);

struct script_page {
	unsigned long count;
	unsigned long pad[7];
	struct script_call calls[MAX_CALLS];
};
static_assert(sizeof(script_page) <= PAGE_SIZE);

// A script: the calls, and what the buffer page holds before it runs.
struct script {
	struct user_run run;
	struct script_page page;
	char buffers[PAGE_SIZE];
	char out[DATA_PAGES * PAGE_SIZE];

	unsigned int add(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0,
			 unsigned long a2 = 0, unsigned long a3 = 0)
	{
		unsigned int i = static_cast<unsigned int>(page.count++);
		page.calls[i] = {nr, {a0, a1, a2, a3, 0, 0}, 0};
		return i;
	}
	// The user address of a buffer offset, after filling it.
	unsigned long buf(unsigned int offset, const void *data = nullptr, size_t len = 0)
	{
		if (data)
			memcpy(buffers + offset, data, len);
		return BUF + offset;
	}
	long result(unsigned int i) const
	{
		return reinterpret_cast<const script_page *>(out)->calls[i].result;
	}
	const char *out_buf(unsigned int offset) const { return out + PAGE_SIZE + offset; }
};

long load_script(struct user_run *run)
{
	struct script *s = container_of(run, struct script, run);
	if (copy_to_user(reinterpret_cast<void *>(USER_RUN_DATA), &s->page, sizeof(s->page)) ||
	    copy_to_user(reinterpret_cast<void *>(BUF), s->buffers, sizeof(s->buffers)))
		return -EFAULT;
	return 0;
}

// Runs the script; false when the runner failed.
bool run_script(struct ktest *__kt, struct script *s)
{
	s->run.code = cred_script_blob;
	s->run.code_len = static_cast<unsigned long>(cred_script_blob_end - cred_script_blob);
	s->run.data_pages = DATA_PAGES;
	s->run.before_user = load_script;
	s->run.data_out = s->out;
	int ret = run_user_blob(&s->run);
	KT_EXPECT_EQ(ret, 0);
	KT_EXPECT_EQ(s->run.before_user_result, 0L);
	return ret == 0;
}

struct script *new_script()
{
	return static_cast<struct script *>(kzalloc(sizeof(struct script), GFP_KERNEL));
}

template <typename T>
T read_out(const struct script *s, unsigned int offset)
{
	T value;
	memcpy(&value, s->out_buf(offset), sizeof(T));
	return value;
}

} // namespace

KTEST(cred_user, uname_and_host_names)
{
	struct script *s = new_script();
	KT_ASSERT(s);
	char name64[64];
	memset(name64, 'h', sizeof(name64));
	unsigned int u0 = s->add(__NR_uname, s->buf(0));
	unsigned int un = s->add(__NR_unshare, CLONE_NEWUTS);
	unsigned int set1 = s->add(__NR_sethostname, s->buf(2048, "credhost", 8), 8);
	unsigned int u1 = s->add(__NR_uname, s->buf(400));
	unsigned int too_long = s->add(__NR_sethostname, s->buf(2048), 65);
	unsigned int fault = s->add(__NR_sethostname, UNMAPPED, 4);
	unsigned int u2 = s->add(__NR_uname, s->buf(800));
	unsigned int full = s->add(__NR_sethostname, s->buf(2200, name64, 64), 64);
	unsigned int u3 = s->add(__NR_uname, s->buf(1200));
	unsigned int empty = s->add(__NR_sethostname, s->buf(2048), 0);
	unsigned int dom = s->add(__NR_setdomainname, s->buf(2300, "dom", 3), 3);
	unsigned int u4 = s->add(__NR_uname, s->buf(1600));
	unsigned int bad_uname = s->add(__NR_uname, UNMAPPED - 100);
	if (run_script(__kt, s)) {
		KT_EXPECT_EQ(s->result(u0), 0L);
		KT_EXPECT_STREQ(s->out_buf(0), "Varno");
		KT_EXPECT_STREQ(s->out_buf(0 + 260), "x86_64");
		KT_EXPECT_STREQ(s->out_buf(0 + 130), init_uts_ns.name.release);
		KT_EXPECT_EQ(s->result(un), 0L);
		KT_EXPECT_EQ(s->result(set1), 0L);
		KT_EXPECT_EQ(s->result(u1), 0L);
		KT_EXPECT_STREQ(s->out_buf(400 + 65), "credhost");
		KT_EXPECT_EQ(s->result(too_long), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(fault), static_cast<long>(-EFAULT));
		// A faulting copy changes nothing.
		KT_EXPECT_EQ(s->result(u2), 0L);
		KT_EXPECT_STREQ(s->out_buf(800 + 65), "credhost");
		KT_EXPECT_EQ(s->result(full), 0L);
		KT_EXPECT_EQ(s->result(u3), 0L);
		KT_EXPECT(memcmp(s->out_buf(1200 + 65), name64, 64) == 0);
		KT_EXPECT_EQ(s->out_buf(1200 + 65)[64], '\0');
		KT_EXPECT_EQ(s->result(empty), 0L);
		KT_EXPECT_EQ(s->result(dom), 0L);
		KT_EXPECT_EQ(s->result(u4), 0L);
		KT_EXPECT_STREQ(s->out_buf(1600 + 65), "");
		KT_EXPECT_STREQ(s->out_buf(1600 + 325), "dom");
		KT_EXPECT_EQ(s->result(bad_uname), static_cast<long>(-EFAULT));
		// Only the task's own namespace changed.
		KT_EXPECT_STREQ(init_uts_ns.name.nodename, "(none)");
	}
	kfree(s);
}

KTEST(cred_user, capget_and_capset)
{
	struct script *s = new_script();
	KT_ASSERT(s);
	const struct __user_cap_header_struct bogus = {0x12345678, 0}, v3 = {_VARNO_CAPABILITY_VERSION_3, 0},
					      v1 = {_VARNO_CAPABILITY_VERSION_1, 0},
					      other = {_VARNO_CAPABILITY_VERSION_3, 1},
					      negative = {_VARNO_CAPABILITY_VERSION_3, -1},
					      absent = {_VARNO_CAPABILITY_VERSION_3, 0x3fffffff};
	const unsigned int marker = 0xa5a5a5a5u;
	unsigned int ask = s->add(__NR_capget, s->buf(0, &bogus, sizeof(bogus)), 0);
	unsigned int bad = s->add(__NR_capget, s->buf(16, &bogus, sizeof(bogus)), s->buf(100));
	unsigned int get3 = s->add(__NR_capget, s->buf(32, &v3, sizeof(v3)), s->buf(200));
	s->buf(312, &marker, sizeof(marker));
	unsigned int get1 = s->add(__NR_capget, s->buf(48, &v1, sizeof(v1)), s->buf(300));
	unsigned int neg = s->add(__NR_capget, s->buf(64, &negative, sizeof(negative)), s->buf(400));
	unsigned int none = s->add(__NR_capget, s->buf(80, &absent, sizeof(absent)), s->buf(400));
	unsigned int set_other = s->add(__NR_capset, s->buf(96, &other, sizeof(other)), s->buf(200));
	// A version-1 capset clears capabilities 32 to 37.
	const struct __user_cap_data_struct low = {~0u, ~0u, 0};
	unsigned int set1 = s->add(__NR_capset, s->buf(112, &v1, sizeof(v1)), s->buf(500, &low, sizeof(low)));
	unsigned int after = s->add(__NR_capget, s->buf(128, &v3, sizeof(v3)), s->buf(600));
	// Raising a permitted capability again is refused.
	const struct __user_cap_data_struct raise[2] = {{~0u, ~0u, 0}, {1, 1, 0}};
	unsigned int gain = s->add(__NR_capset, s->buf(144, &v3, sizeof(v3)), s->buf(700, raise, sizeof(raise)));
	if (run_script(__kt, s)) {
		KT_EXPECT_EQ(s->result(ask), 0L);
		KT_EXPECT_EQ(read_out<u32>(s, 0), static_cast<u32>(_VARNO_CAPABILITY_VERSION_3));
		KT_EXPECT_EQ(s->result(bad), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(read_out<u32>(s, 16), static_cast<u32>(_VARNO_CAPABILITY_VERSION_3));
		KT_EXPECT_EQ(s->result(get3), 0L);
		auto d0 = read_out<__user_cap_data_struct>(s, 200);
		auto d1 = read_out<__user_cap_data_struct>(s, 212);
		KT_EXPECT_EQ(d0.effective, ~0u);
		KT_EXPECT_EQ(d0.permitted, ~0u);
		KT_EXPECT_EQ(d0.inheritable, 0u);
		KT_EXPECT_EQ(d1.effective, 0x3fu);
		KT_EXPECT_EQ(d1.permitted, 0x3fu);
		KT_EXPECT_EQ(s->result(get1), 0L);
		KT_EXPECT_EQ(read_out<u32>(s, 300), ~0u);
		// Version 1 writes one entry only.
		KT_EXPECT_EQ(read_out<u32>(s, 312), marker);
		KT_EXPECT_EQ(s->result(neg), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(none), static_cast<long>(-ESRCH));
		KT_EXPECT_EQ(s->result(set_other), static_cast<long>(-EPERM));
		KT_EXPECT_EQ(s->result(set1), 0L);
		KT_EXPECT_EQ(s->result(after), 0L);
		KT_EXPECT_EQ(read_out<__user_cap_data_struct>(s, 612).permitted, 0u);
		KT_EXPECT_EQ(read_out<__user_cap_data_struct>(s, 612).effective, 0u);
		KT_EXPECT_EQ(s->result(gain), static_cast<long>(-EPERM));
	}
	kfree(s);
}

KTEST(cred_user, supplementary_groups)
{
	struct script *s = new_script();
	KT_ASSERT(s);
	const gid_t groups[3] = {300, 5, 70000};
	const gid_t unmapped[1] = {0xffffffffu};
	unsigned int set = s->add(__NR_setgroups, 3, s->buf(0, groups, sizeof(groups)));
	unsigned int count = s->add(__NR_getgroups, 0, 0);
	unsigned int small = s->add(__NR_getgroups, 2, s->buf(100));
	unsigned int get = s->add(__NR_getgroups, 3, s->buf(200));
	unsigned int negative = s->add(__NR_getgroups, static_cast<unsigned long>(-1), s->buf(200));
	unsigned int huge = s->add(__NR_setgroups, 65537, s->buf(0));
	unsigned int bad_id = s->add(__NR_setgroups, 1, s->buf(300, unmapped, sizeof(unmapped)));
	unsigned int fault = s->add(__NR_setgroups, 2, UNMAPPED - 4);
	unsigned int still = s->add(__NR_getgroups, 0, 0);
	unsigned int drop = s->add(__NR_setuid, 1000);
	unsigned int refused = s->add(__NR_setgroups, 0, 0);
	if (run_script(__kt, s)) {
		KT_EXPECT_EQ(s->result(set), 0L);
		KT_EXPECT_EQ(s->result(count), 3L);
		KT_EXPECT_EQ(s->result(small), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(get), 3L);
		KT_EXPECT_EQ(read_out<u32>(s, 200), 5u);
		KT_EXPECT_EQ(read_out<u32>(s, 204), 300u);
		KT_EXPECT_EQ(read_out<u32>(s, 208), 70000u);
		KT_EXPECT_EQ(s->result(negative), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(huge), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(bad_id), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(fault), static_cast<long>(-EFAULT));
		KT_EXPECT_EQ(s->result(still), 3L);
		KT_EXPECT_EQ(s->result(drop), 0L);
		KT_EXPECT_EQ(s->result(refused), static_cast<long>(-EPERM));
	}
	kfree(s);
}

KTEST(cred_user, identity_limits_prctl_and_figures)
{
	struct script *s = new_script();
	KT_ASSERT(s);
	unsigned int name = s->add(__NR_prctl, PR_SET_NAME, s->buf(0, "abcdefghijklmnopqrst", 21));
	unsigned int get_name = s->add(__NR_prctl, PR_GET_NAME, s->buf(32));
	unsigned int name_fault = s->add(__NR_prctl, PR_SET_NAME, UNMAPPED);
	unsigned int resuid = s->add(__NR_getresuid, s->buf(64), s->buf(68), s->buf(72));
	unsigned int resuid_fault = s->add(__NR_getresuid, s->buf(64), s->buf(68), UNMAPPED);
	unsigned int nofile = s->add(__NR_getrlimit, RLIMIT_NOFILE, s->buf(80));
	unsigned int bad_resource = s->add(__NR_setrlimit, RLIM_NLIMITS, s->buf(80));
	const struct rlimit64 cpu = {0, 100};
	unsigned int pl = s->add(__NR_prlimit64, 0, RLIMIT_CPU, s->buf(96, &cpu, sizeof(cpu)), s->buf(112));
	unsigned int cpu_now = s->add(__NR_getrlimit, RLIMIT_CPU, s->buf(128));
	unsigned int info = s->add(__NR_sysinfo, s->buf(256));
	unsigned int times = s->add(__NR_times, s->buf(560));
	unsigned int times_null = s->add(__NR_times, 0);
	unsigned int times_fault = s->add(__NR_times, UNMAPPED - 8);
	unsigned int children = s->add(__NR_getrusage, static_cast<unsigned long>(RUSAGE_CHILDREN), s->buf(384));
	unsigned int bad_who = s->add(__NR_getrusage, 5, s->buf(384));
	unsigned int drop = s->add(__NR_setuid, 1000);
	unsigned int uid = s->add(__NR_getuid);
	unsigned int host = s->add(__NR_sethostname, s->buf(0), 3);
	// As a user without privilege, with no processes allowed: fork is
	// refused.
	const struct rlimit no_procs = {0, 0};
	unsigned int nproc = s->add(__NR_setrlimit, RLIMIT_NPROC, s->buf(600, &no_procs, sizeof(no_procs)));
	unsigned int fork = s->add(__NR_fork);
	if (run_script(__kt, s)) {
		KT_EXPECT_EQ(s->result(name), 0L);
		KT_EXPECT_EQ(s->result(get_name), 0L);
		KT_EXPECT_STREQ(s->out_buf(32), "abcdefghijklmno");
		KT_EXPECT_EQ(s->result(name_fault), static_cast<long>(-EFAULT));
		KT_EXPECT_EQ(s->result(resuid), 0L);
		KT_EXPECT_EQ(read_out<u32>(s, 64), 0u);
		KT_EXPECT_EQ(s->result(resuid_fault), static_cast<long>(-EFAULT));
		KT_EXPECT_EQ(s->result(nofile), 0L);
		KT_EXPECT(read_out<rlimit>(s, 80).rlim_cur <= read_out<rlimit>(s, 80).rlim_max);
		KT_EXPECT_EQ(s->result(bad_resource), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(pl), 0L);
		KT_EXPECT_EQ(s->result(cpu_now), 0L);
		KT_EXPECT_EQ(read_out<rlimit>(s, 128).rlim_cur, 1UL);
		KT_EXPECT_EQ(read_out<rlimit>(s, 128).rlim_max, 100UL);
		KT_EXPECT_EQ(s->result(info), 0L);
		auto si = read_out<struct sysinfo>(s, 256);
		KT_EXPECT(si.totalram > 0 && si.freeram <= si.totalram);
		KT_EXPECT_EQ(si.mem_unit, 1u);
		KT_EXPECT(si.procs > 0);
		KT_EXPECT(s->result(times) > 0);
		KT_EXPECT(s->result(times_null) >= s->result(times));
		KT_EXPECT_EQ(s->result(times_fault), static_cast<long>(-EFAULT));
		KT_EXPECT_EQ(read_out<long>(s, 560 + 16), 0L); // no children's time
		KT_EXPECT_EQ(s->result(children), 0L);
		auto ru = read_out<struct rusage>(s, 384);
		KT_EXPECT_EQ(ru.ru_utime.tv_sec, 0L);
		KT_EXPECT_EQ(ru.ru_nvcsw, 0L);
		KT_EXPECT_EQ(s->result(bad_who), static_cast<long>(-EINVAL));
		KT_EXPECT_EQ(s->result(drop), 0L);
		KT_EXPECT_EQ(s->result(uid), 1000L);
		KT_EXPECT_EQ(s->result(host), static_cast<long>(-EPERM));
		KT_EXPECT_EQ(s->result(nproc), 0L);
		KT_EXPECT_EQ(s->result(fork), static_cast<long>(-EAGAIN));
	}
	kfree(s);
}
