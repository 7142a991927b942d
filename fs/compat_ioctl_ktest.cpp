// ioctl of 32-bit programs: generic commands on files without ioctl
// operations, commands nobody accepts, and translated commands whose
// checks come before the native call.
#include <varno/compat_ioctl.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/ktest_compat.h>
#include <varno/uaccess.h>
#include <uapi/varno/ioctls.h>

extern "C" long compat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg);

namespace {

constexpr u32 FDS = 0x0;
constexpr u32 RECORD = 0x100;
constexpr u32 UNMAPPED = 0xFFFFF000;

// Close-on-exec through FIOCLEX and FIONCLEX on a file whose operations
// have neither a 32-bit nor a native ioctl (an event counter), and on a
// pipe.
void close_on_exec_commands(struct ktest *__kt, u32 base)
{
	const long efd = sys_eventfd2(0, 0);
	KT_ASSERT(efd >= 0);
	KT_ASSERT_EQ(sys_pipe2(ktest_compat_at<int>(base, FDS), 0), 0L);
	int fds[2];
	(void)copy_from_user(fds, ktest_compat_at(base, FDS), sizeof(fds));
	const unsigned int files[] = {static_cast<unsigned int>(efd), static_cast<unsigned int>(fds[0])};
	for (const unsigned int fd : files) {
		KT_EXPECT_EQ(compat_sys_ioctl(fd, FIOCLEX, 0), 0L);
		KT_EXPECT(get_close_on_exec(fd));
		KT_EXPECT_EQ(compat_sys_ioctl(fd, FIONCLEX, 0), 0L);
		KT_EXPECT(!get_close_on_exec(fd));
	}
	sys_close(static_cast<unsigned int>(efd));
	sys_close(static_cast<unsigned int>(fds[0]));
	sys_close(static_cast<unsigned int>(fds[1]));
}

// Commands nobody accepts give ENOTTY, including translated ones whose
// native command the file does not know; a closed descriptor gives EBADF.
void unknown_commands(struct ktest *__kt, u32 base)
{
	KT_ASSERT_EQ(sys_pipe2(ktest_compat_at<int>(base, FDS), 0), 0L);
	int fds[2];
	(void)copy_from_user(fds, ktest_compat_at(base, FDS), sizeof(fds));
	const unsigned int p = static_cast<unsigned int>(fds[0]);
	const struct {
		unsigned int cmd;
		u32 arg;
		long result;
	} rows[] = {
		{0x12345678, 0, -ENOTTY},
		{0x0000FFFF, 0, -ENOTTY},
		{0x8008743F, base + RECORD, -ENOTTY}, // the 32-bit PPP idle time
		{0x80046D03, base + RECORD, -ENOTTY}, // the 32-bit tape position
		{0x8004700B, base + RECORD, -ENOTTY}, // the 32-bit clock period
		{TIOCGSERIAL, base + RECORD, -ENOTTY},
		{0x40087447, UNMAPPED, -EFAULT},      // the filter record cannot be read
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(compat_sys_ioctl(p, r.cmd, r.arg), r.result);
	sys_close(p);
	sys_close(static_cast<unsigned int>(fds[1]));
	KT_EXPECT_EQ(compat_sys_ioctl(p, FIOCLEX, 0), static_cast<long>(-EBADF));
}

// An I2C transfer of 43 messages is refused before the native call; a
// SCSI request that is not version 3 reaches the native command as it
// stands.
void translated_requests_checked_first(struct ktest *__kt, u32 base)
{
	KT_ASSERT_EQ(sys_pipe2(ktest_compat_at<int>(base, FDS), 0), 0L);
	int fds[2];
	(void)copy_from_user(fds, ktest_compat_at(base, FDS), sizeof(fds));
	const unsigned int p = static_cast<unsigned int>(fds[0]);
	const u32 rdwr[2] = {base + RECORD + 16, 43};
	(void)copy_to_user(ktest_compat_at(base, RECORD), rdwr, sizeof(rdwr));
	KT_EXPECT_EQ(compat_sys_ioctl(p, 0x707, base + RECORD), static_cast<long>(-EINVAL));
	const u32 fewer[2] = {base + RECORD + 16, 1};
	(void)copy_to_user(ktest_compat_at(base, RECORD), fewer, sizeof(fewer));
	KT_EXPECT_EQ(compat_sys_ioctl(p, 0x707, base + RECORD), static_cast<long>(-ENOTTY));
	const s32 not_v3 = 'Z';
	(void)copy_to_user(ktest_compat_at(base, RECORD), &not_v3, sizeof(not_v3));
	KT_EXPECT_EQ(compat_sys_ioctl(p, 0x2285, base + RECORD), static_cast<long>(-ENOTTY));
	KT_EXPECT_EQ(compat_sys_ioctl(p, 0x2285, UNMAPPED), static_cast<long>(-EFAULT));
	sys_close(p);
	sys_close(static_cast<unsigned int>(fds[1]));
}

} // namespace

KTEST(compat_ioctl, close_on_exec_on_any_file)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, close_on_exec_commands), 1L);
}

KTEST(compat_ioctl, unknown_commands_give_enotty)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, unknown_commands), 1L);
}

KTEST(compat_ioctl, translated_requests_checked_before_the_native_call)
{
	KT_EXPECT_EQ(ktest_compat_run(__kt, translated_requests_checked_first), 1L);
}

KTEST(compat_ioctl, table_answers_the_generic_commands)
{
	const unsigned int generic[] = {1, 2, 0x5401, 0x5402, 0x5403, 0x5404, 0x541B, 0x5421,
					0x5450, 0x5451, 0x5452, 0x5460, 0xC0045877, 0xC0045878, 0xC020660B};
	for (const unsigned int c : generic)
		KT_EXPECT(compat_ioctl_check_table(c ^ (c << 27) ^ (c << 17)));
	KT_EXPECT(!compat_ioctl_check_table(0x2285 ^ (0x2285u << 27) ^ (0x2285u << 17)));
}
