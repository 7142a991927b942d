// TOMOYO's decisions with its hooks in force (booted with
// "security=tomoyo"): the names of real files, opens by the domain's ACL,
// domain transitions of executions by the exception policy and by
// transits, and network and mount requests.
//
// Each test writes its policy through the policy-language writers, runs
// in a domain of its own (its credentials point there for the test), and
// turns the policy on for its length; the kernel domain has no profile,
// so everything else stays unchecked.
#include <initializer_list>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/in.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/socket.h>
#include <varno/binfmts.h>
#include <varno/byteorder.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/namei.h>
#include <varno/net.h>
#include <varno/path.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>

#include "common.h"

namespace {

bool tomoyo_active()
{
	return !strcmp(security_ops->name, "tomoyo");
}

// Feeds one policy line to a writer, as the policy files do.
int write_line(int (*writer)(struct tomoyo_io_buffer *), enum tomoyo_securityfs_interface_index type,
	       struct tomoyo_domain_info **domain, const char *line)
{
	char *buf = kstrdup(line, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	struct tomoyo_io_buffer head = {};
	mutex_init(&head.io_sem);
	head.type = type;
	head.write = writer;
	head.write_buf = buf;
	head.writebuf_size = strlen(buf) + 1;
	head.w.domain = domain ? *domain : nullptr;
	int err;
	{
		TomoyoReadSection read_section;
		err = tomoyo_parse_policy(&head, buf);
	}
	if (domain)
		*domain = head.w.domain;
	kfree(buf);
	return err;
}

int profile_line(const char *line)
{
	return write_line(tomoyo_write_profile, TOMOYO_PROFILE, nullptr, line);
}

int exception_line(const char *line)
{
	return write_line(tomoyo_write_exception, TOMOYO_EXCEPTIONPOLICY, nullptr, line);
}

// Creates (or selects) a domain and writes its lines.
struct tomoyo_domain_info *domain_with(const char *name, std::initializer_list<const char *> lines)
{
	struct tomoyo_domain_info *domain = nullptr;
	if (write_line(tomoyo_write_domain, TOMOYO_DOMAINPOLICY, &domain, name) || !domain)
		return nullptr;
	for (const char *line : lines) {
		if (write_line(tomoyo_write_domain, TOMOYO_DOMAINPOLICY, &domain, line))
			return nullptr;
	}
	return domain;
}

// The policy counts as loaded while the guard lives.
class PolicyOn {
public:
	[[nodiscard]] PolicyOn() : was_(tomoyo_policy_loaded) { tomoyo_policy_loaded = true; }
	~PolicyOn() { tomoyo_policy_loaded = was_; }
	PolicyOn(const PolicyOn &) = delete;
	PolicyOn &operator=(const PolicyOn &) = delete;

private:
	bool was_;
};

// The calling task runs in domain while the guard lives.
class InDomain {
public:
	[[nodiscard]] explicit InDomain(struct tomoyo_domain_info *domain) : creds_(prepare_creds())
	{
		if (!creds_)
			return;
		auto *old = static_cast<struct tomoyo_domain_info *>(creds_->security);
		if (old)
			atomic_dec(&old->users);
		creds_->security = domain;
		atomic_inc(&domain->users);
		old_ = override_creds(creds_);
	}
	~InDomain()
	{
		if (!creds_)
			return;
		revert_creds(old_);
		put_cred(creds_);
	}
	bool ok() const { return creds_ != nullptr; }
	InDomain(const InDomain &) = delete;
	InDomain &operator=(const InDomain &) = delete;

private:
	struct cred *creds_;
	const struct cred *old_ = nullptr;
};

// A file made for the test, removed with it.
class TestFile {
public:
	explicit TestFile(const char *name) : name_(name)
	{
		struct file *file = filp_open(name, O_CREAT | O_WRONLY, 0755);
		if (IS_ERR(file))
			return;
		filp_close(file, nullptr);
		made_ = !kern_path(name, 0, &path_);
	}
	~TestFile()
	{
		if (made_)
			path_put(&path_);
	}
	bool ok() const { return made_; }
	const struct path *path() const { return &path_; }
	const char *name() const { return name_; }
	TestFile(const TestFile &) = delete;
	TestFile &operator=(const TestFile &) = delete;

private:
	const char *name_;
	struct path path_ = {};
	bool made_ = false;
};

// The profiles the tests use: 201 enforcing, 202 permissive, 203
// learning; logs off so that nothing queues.
bool profiles_ready()
{
	return !profile_line("201-CONFIG={ mode=enforcing grant_log=no reject_log=no }") &&
	       !profile_line("202-CONFIG={ mode=permissive grant_log=no reject_log=no }") &&
	       !profile_line("203-CONFIG={ mode=learning grant_log=no reject_log=no }") &&
	       !profile_line("203-PREFERENCE={ max_learning_entry=2048 }");
}

} // namespace

KTEST(tomoyo_checks, real_path_names)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	TestFile file("/tomoyo_kt_name");
	KT_ASSERT(file.ok());
	struct path root;
	KT_ASSERT_EQ(kern_path("/", LOOKUP_FOLLOW, &root), 0);
	char *name = tomoyo_realpath_from_path(&root);
	path_put(&root);
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name, "/");
	kfree(name);
	name = tomoyo_realpath_from_path(file.path());
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name, "/tomoyo_kt_name");
	kfree(name);
	name = tomoyo_realpath_nofollow("/tomoyo_kt_name");
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name, "/tomoyo_kt_name");
	kfree(name);
	// A symbolic link is named by its own name, not its target's.
	{
		KernelAddrLimitGuard kernel_names;
		sys_unlink("/tomoyo_kt_link");
		KT_ASSERT_EQ(sys_symlink("/tomoyo_kt_name", "/tomoyo_kt_link"), 0L);
		name = tomoyo_realpath_nofollow("/tomoyo_kt_link");
		sys_unlink("/tomoyo_kt_link");
	}
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name, "/tomoyo_kt_link");
	kfree(name);
	KT_EXPECT(tomoyo_realpath_nofollow("/tomoyo_kt_missing") == nullptr);
	// A socket is named by its family, type and protocol.
	struct socket *sock = nullptr;
	KT_ASSERT_EQ(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
	struct file *sock_file = sock_alloc_file(sock, 0, nullptr);
	if (IS_ERR(sock_file)) {
		sock_release(sock);
		KT_ASSERT(!IS_ERR(sock_file));
	}
	name = tomoyo_realpath_from_path(&sock_file->f_path);
	fput(sock_file);
	KT_ASSERT(name);
	KT_EXPECT_STREQ(name, "socket:[family=2:type=2:protocol=17]");
	kfree(name);
	struct path proc;
	if (kern_path("/proc/self/status", LOOKUP_FOLLOW, &proc))
		return;
	name = tomoyo_realpath_from_path(&proc);
	path_put(&proc);
	KT_ASSERT(name);
	// The caller's own process directory is named "/self/".
	KT_EXPECT_STREQ(name, "proc:/self/status");
	kfree(name);
}

KTEST(tomoyo_checks, open_by_acl)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	TestFile file("/tomoyo_kt_open");
	KT_ASSERT(file.ok());
	struct tomoyo_domain_info *none = domain_with("<kernel> /kt/open/none", {"use_profile 201"});
	struct tomoyo_domain_info *read = domain_with("<kernel> /kt/open/read", {"use_profile 201", "file read /tomoyo_kt_open"});
	struct tomoyo_domain_info *rw = domain_with(
		"<kernel> /kt/open/rw", {"use_profile 201", "file read /tomoyo_kt_open", "file write /tomoyo_kt_open"});
	struct tomoyo_domain_info *append = domain_with(
		"<kernel> /kt/open/append", {"use_profile 201", "file read/append /tomoyo_kt_open"});
	struct tomoyo_domain_info *pattern = domain_with("<kernel> /kt/open/pattern",
							  {"use_profile 201", "file read /tomoyo_kt_\\*"});
	struct tomoyo_domain_info *permissive = domain_with("<kernel> /kt/open/permissive", {"use_profile 202"});
	KT_ASSERT(none && read && rw && append && pattern && permissive);
	PolicyOn policy;
	const struct {
		struct tomoyo_domain_info *domain;
		int flags;
		int expected;
	} cases[] = {
		{none, O_RDONLY, -EPERM},
		{read, O_RDONLY, 0},
		{read, O_WRONLY, -EPERM},
		{read, O_RDWR, -EPERM},
		{rw, O_RDWR, 0},
		{rw, O_WRONLY, 0},
		// O_APPEND asks for "append" instead of "write".
		{rw, O_RDWR | O_APPEND, -EPERM},
		{append, O_RDWR | O_APPEND, 0},
		{append, O_WRONLY, -EPERM},
		{pattern, O_RDONLY, 0},
		{pattern, O_WRONLY, -EPERM},
		// Outside enforcing mode a refusal only counts as logged.
		{permissive, O_RDWR, 0},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(tomoyo_check_open_permission(c.domain, file.path(), c.flags), c.expected);
	// Through the hook: the caller's domain decides an open.
	{
		InDomain in(read);
		KT_ASSERT(in.ok());
		struct file *f = filp_open("/tomoyo_kt_open", O_RDONLY, 0);
		KT_EXPECT(!IS_ERR(f));
		if (!IS_ERR(f))
			filp_close(f, nullptr);
		f = filp_open("/tomoyo_kt_open", O_WRONLY, 0);
		KT_EXPECT_EQ(PTR_ERR(f), -EPERM);
	}
}

KTEST(tomoyo_checks, path_number_and_two_path_requests)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	TestFile file("/tomoyo_kt_chmod");
	KT_ASSERT(file.ok());
	struct path root;
	KT_ASSERT_EQ(kern_path("/", LOOKUP_FOLLOW, &root), 0);
	struct tomoyo_domain_info *domain = domain_with(
		"<kernel> /kt/numbers", {"use_profile 201", "file chmod /tomoyo_kt_chmod 0644",
					 "file chown /tomoyo_kt_chmod 1000", "file ioctl /tomoyo_kt_chmod 0x5401",
					 "file rename /tomoyo_kt_chmod /tomoyo_kt_\\*", "file pivot_root / /"});
	KT_ASSERT(domain);
	PolicyOn policy;
	InDomain in(domain);
	KT_ASSERT(in.ok());
	KT_EXPECT_EQ(tomoyo_path_number_perm(TOMOYO_TYPE_CHMOD, file.path(), 0644), 0);
	KT_EXPECT_EQ(tomoyo_path_number_perm(TOMOYO_TYPE_CHMOD, file.path(), 0755), -EPERM);
	KT_EXPECT_EQ(tomoyo_path_number_perm(TOMOYO_TYPE_CHOWN, file.path(), 1000), 0);
	KT_EXPECT_EQ(tomoyo_path_number_perm(TOMOYO_TYPE_CHGRP, file.path(), 1000), -EPERM);
	KT_EXPECT_EQ(tomoyo_path_number_perm(TOMOYO_TYPE_IOCTL, file.path(), 0x5401), 0);
	KT_EXPECT_EQ(tomoyo_path_number_perm(TOMOYO_TYPE_IOCTL, file.path(), 0x5402), -EPERM);
	// Two paths; a directory is named with its trailing "/".
	KT_EXPECT_EQ(tomoyo_path2_perm(TOMOYO_TYPE_RENAME, file.path(), file.path()), 0);
	KT_EXPECT_EQ(tomoyo_path2_perm(TOMOYO_TYPE_LINK, file.path(), file.path()), -EPERM);
	KT_EXPECT_EQ(tomoyo_path2_perm(TOMOYO_TYPE_PIVOT_ROOT, &root, &root), 0);
	KT_EXPECT_EQ(tomoyo_path_perm(TOMOYO_TYPE_UNLINK, file.path(), nullptr), -EPERM);
	path_put(&root);
}

KTEST(tomoyo_checks, mount_requests)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	struct path root;
	KT_ASSERT_EQ(kern_path("/", LOOKUP_FOLLOW, &root), 0);
	struct tomoyo_domain_info *enforcing =
		domain_with("<kernel> /kt/mount", {"use_profile 201", "file mount <NULL> / --remount 0x1",
						    "file mount / / --bind 0x0"});
	struct tomoyo_domain_info *learning = domain_with("<kernel> /kt/mount/learning", {"use_profile 203"});
	KT_ASSERT(enforcing && learning);
	PolicyOn policy;
	{
		InDomain in(enforcing);
		KT_ASSERT(in.ok());
		// The device of a remount is not compared.
		KT_EXPECT_EQ(tomoyo_mount_permission(nullptr, &root, nullptr, 0x20 | 0x1), 0);
		KT_EXPECT_EQ(tomoyo_mount_permission("anything", &root, nullptr, 0x20 | 0x1), 0);
		KT_EXPECT_EQ(tomoyo_mount_permission(nullptr, &root, nullptr, 0x20 | 0x2), -EPERM);
		KT_EXPECT_EQ(tomoyo_mount_permission("/", &root, nullptr, 0x1000), 0);
		// A bind's source must resolve.
		KT_EXPECT_EQ(tomoyo_mount_permission("/tomoyo_kt_nowhere", &root, nullptr, 0x1000), -ENOENT);
		KT_EXPECT_EQ(tomoyo_mount_permission(nullptr, &root, nullptr, 0x100000 | 0x40000), -EINVAL);
	}
	{
		// An unknown file-system type fails even while learning.
		InDomain in(learning);
		KT_ASSERT(in.ok());
		KT_EXPECT_EQ(tomoyo_mount_permission("none", &root, "tomoyo_kt_nofs", 0), -ENODEV);
	}
	path_put(&root);
}

KTEST(tomoyo_checks, network_requests)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	struct tomoyo_domain_info *domain = domain_with(
		"<kernel> /kt/network", {"use_profile 201", "network inet dgram bind 0.0.0.0 53",
					 "network inet dgram send 10.0.0.1 53", "network inet raw send 192.168.0.1 1",
					 "network unix dgram bind /tmp/s", "network unix stream connect \\000foo",
					 "network unix stream bind anonymous"});
	KT_ASSERT(domain);
	PolicyOn policy;
	InDomain in(domain);
	KT_ASSERT(in.ok());
	struct sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(53);
	const auto inet = [&](u8 type, u8 operation, u32 host, u16 port, unsigned int len, u16 protocol) {
		struct tomoyo_socket_request request = {};
		request.protocol = type;
		request.operation = operation;
		addr.sin_addr.s_addr = htonl(host);
		addr.sin_port = htons(port);
		return tomoyo_check_inet_address(reinterpret_cast<struct sockaddr *>(&addr), len, protocol, &request);
	};
	KT_EXPECT_EQ(inet(SOCK_DGRAM, TOMOYO_NETWORK_BIND, 0, 53, sizeof(addr), 0), 0);
	KT_EXPECT_EQ(inet(SOCK_DGRAM, TOMOYO_NETWORK_BIND, 0, 54, sizeof(addr), 0), -EPERM);
	// An entry grants only its own socket type.
	KT_EXPECT_EQ(inet(SOCK_STREAM, TOMOYO_NETWORK_BIND, 0, 53, sizeof(addr), 0), -EPERM);
	KT_EXPECT_EQ(inet(SOCK_DGRAM, TOMOYO_NETWORK_SEND, 0x0A000001, 53, sizeof(addr), 0), 0);
	// A raw socket is checked with its protocol number as the port.
	KT_EXPECT_EQ(inet(SOCK_RAW, TOMOYO_NETWORK_SEND, 0xC0A80001, 9999, sizeof(addr), 1), 0);
	KT_EXPECT_EQ(inet(SOCK_RAW, TOMOYO_NETWORK_SEND, 0xC0A80001, 1, sizeof(addr), 2), -EPERM);
	// Too short an address is not checked.
	KT_EXPECT_EQ(inet(SOCK_STREAM, TOMOYO_NETWORK_BIND, 0, 53, 15, 0), 0);
	const auto local = [](u8 type, u8 operation, const char *bytes, unsigned int len) {
		struct tomoyo_socket_request request = {};
		request.protocol = type;
		request.operation = operation;
		request.unix_address = reinterpret_cast<const u8 *>(bytes);
		request.unix_address_len = len + 2;
		return tomoyo_unix_entry(&request);
	};
	KT_EXPECT_EQ(local(SOCK_DGRAM, TOMOYO_NETWORK_BIND, "/tmp/s", 7), 0);
	KT_EXPECT_EQ(local(SOCK_STREAM, TOMOYO_NETWORK_BIND, "/tmp/s", 7), -EPERM);
	KT_EXPECT_EQ(local(SOCK_STREAM, TOMOYO_NETWORK_CONNECT, "\0foo", 4), 0);
	KT_EXPECT_EQ(local(SOCK_STREAM, TOMOYO_NETWORK_CONNECT, "\0fo", 3), -EPERM);
	KT_EXPECT_EQ(local(SOCK_STREAM, TOMOYO_NETWORK_BIND, "", 0), 0);
}

namespace {

// Runs the domain choice of an execution of program from domain; the new
// domain's name, or the error.
struct ExecResult {
	int error;
	const char *domain;
};

ExecResult exec_from(struct tomoyo_domain_info *from, const char *program)
{
	ExecResult result = {-ENOMEM, nullptr};
	struct file *file = filp_open(program, O_RDONLY, 0);
	if (IS_ERR(file))
		return {static_cast<int>(PTR_ERR(file)), nullptr};
	struct cred *creds = prepare_creds();
	if (creds) {
		struct varno_binprm bprm = {};
		bprm.file = file;
		bprm.filename = program;
		bprm.cred = creds;
		auto *old = static_cast<struct tomoyo_domain_info *>(creds->security);
		if (old)
			atomic_dec(&old->users);
		creds->security = nullptr;
		{
			InDomain in(from);
			TomoyoReadSection read_section;
			result.error = tomoyo_find_next_domain(&bprm);
		}
		auto *next = static_cast<struct tomoyo_domain_info *>(creds->security);
		result.domain = next ? next->domainname->name : nullptr;
		put_cred(creds);
	}
	filp_close(file, nullptr);
	return result;
}

} // namespace

KTEST(tomoyo_checks, exec_transitions)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	TestFile ls("/tomoyo_kt_ls");
	TestFile sshd("/tomoyo_kt_sshd");
	TestFile bash("/tomoyo_kt_bash");
	TestFile zsh("/tomoyo_kt_zsh");
	TestFile named("/tomoyo_kt_named");
	TestFile tool("/tomoyo_kt_tool");
	KT_ASSERT(ls.ok() && sshd.ok() && bash.ok() && zsh.ok() && named.ok() && tool.ok());
	KT_ASSERT_EQ(exception_line("initialize_domain /tomoyo_kt_sshd from any"), 0);
	KT_ASSERT_EQ(exception_line("no_initialize_domain /tomoyo_kt_sshd from <kernel> /kt/init"), 0);
	KT_ASSERT_EQ(exception_line("keep_domain <kernel> /kt/keep"), 0);
	KT_ASSERT_EQ(exception_line("aggregator /tomoyo_kt_\\*sh /bin/sh"), 0);
	KT_ASSERT_EQ(exception_line("reset_domain /tomoyo_kt_named from any"), 0);
	struct tomoyo_domain_info *shell = domain_with("<kernel> /kt/sh", {"use_profile 202"});
	struct tomoyo_domain_info *init = domain_with("<kernel> /kt/init", {"use_profile 202"});
	struct tomoyo_domain_info *keep = domain_with("<kernel> /kt/keep", {"use_profile 202"});
	struct tomoyo_domain_info *patterned = domain_with(
		"<kernel> /kt/pattern", {"use_profile 202", "file execute /tomoyo_kt_\\* child"});
	struct tomoyo_domain_info *parent =
		domain_with("<kernel> /kt/parent /x", {"use_profile 202", "file execute /tomoyo_kt_tool parent"});
	struct tomoyo_domain_info *enforcing = domain_with("<kernel> /kt/enforce", {"use_profile 201"});
	KT_ASSERT(shell && init && keep && patterned && parent && enforcing);
	PolicyOn policy;
	const struct {
		struct tomoyo_domain_info *from;
		const char *program;
		int error;
		const char *domain;
	} cases[] = {
		{shell, "/tomoyo_kt_ls", 0, "<kernel> /kt/sh /tomoyo_kt_ls"},
		{shell, "/tomoyo_kt_sshd", 0, "<kernel> /tomoyo_kt_sshd"},
		// The exception for init's executions keeps the child rule.
		{init, "/tomoyo_kt_sshd", 0, "<kernel> /kt/init /tomoyo_kt_sshd"},
		{keep, "/tomoyo_kt_ls", 0, "<kernel> /kt/keep"},
		// Both shells are aggregated into one name.
		{shell, "/tomoyo_kt_bash", 0, "<kernel> /kt/sh /bin/sh"},
		{shell, "/tomoyo_kt_zsh", 0, "<kernel> /kt/sh /bin/sh"},
		// The granting pattern names the child.
		{patterned, "/tomoyo_kt_ls", 0, "<kernel> /kt/pattern /tomoyo_kt_\\*"},
		{parent, "/tomoyo_kt_tool", 0, "<kernel> /kt/parent"},
		// A reset into a namespace nobody defined fails.
		{shell, "/tomoyo_kt_named", -ENOMEM, "<kernel> /kt/sh"},
		// Enforcing mode without a "file execute" entry refuses.
		{enforcing, "/tomoyo_kt_ls", -EPERM, "<kernel> /kt/enforce"},
		{shell, "/tomoyo_kt_nowhere", -ENOENT, nullptr},
	};
	for (const auto &c : cases) {
		const ExecResult got = exec_from(c.from, c.program);
		KT_EXPECT_EQ(got.error, c.error);
		if (c.domain) {
			KT_EXPECT(got.domain != nullptr);
			if (got.domain)
				KT_EXPECT_STREQ(got.domain, c.domain);
		}
	}
}

KTEST(tomoyo_checks, kernel_programs_stay_before_the_policy)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	if (tomoyo_policy_loaded)
		KT_SKIP("the policy is already loaded");
	TestFile ls("/tomoyo_kt_early");
	KT_ASSERT(ls.ok());
	const ExecResult got = exec_from(&tomoyo_kernel_domain, "/tomoyo_kt_early");
	KT_EXPECT_EQ(got.error, 0);
	KT_ASSERT(got.domain != nullptr);
	KT_EXPECT_STREQ(got.domain, "<kernel>");
}

KTEST(tomoyo_checks, hooks_route_requests)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	TestFile file("/tomoyo_kt_hooks");
	KT_ASSERT(file.ok());
	struct tomoyo_domain_info *domain = domain_with(
		"<kernel> /kt/hooks", {"use_profile 201", "file chgrp /tomoyo_kt_hooks 100", "file read /tomoyo_kt_hooks"});
	struct tomoyo_domain_info *appending = domain_with(
		"<kernel> /kt/hooks/append", {"use_profile 201", "file read/append /tomoyo_kt_hooks"});
	KT_ASSERT(domain && appending);
	struct file *f = filp_open("/tomoyo_kt_hooks", O_RDONLY, 0);
	KT_ASSERT(!IS_ERR(f));
	struct path path = *file.path();
	{
		PolicyOn policy;
		InDomain in(domain);
		KT_ASSERT(in.ok());
		// A change of the group alone checks only "chgrp".
		KT_EXPECT_EQ(security_ops->path_chown(&path, INVALID_UID, KGIDT_INIT(100)), 0);
		KT_EXPECT_EQ(security_ops->path_chown(&path, INVALID_UID, KGIDT_INIT(101)), -EPERM);
		KT_EXPECT_EQ(security_ops->path_chown(&path, KUIDT_INIT(0), KGIDT_INIT(100)), -EPERM);
		// Turning O_APPEND on checks "append"; leaving it as it is checks nothing.
		KT_EXPECT_EQ(security_ops->file_fcntl(f, F_SETFL, O_APPEND), -EPERM);
		KT_EXPECT_EQ(security_ops->file_fcntl(f, F_SETFL, O_NONBLOCK), 0);
	}
	{
		PolicyOn policy;
		InDomain in(appending);
		KT_ASSERT(in.ok());
		KT_EXPECT_EQ(security_ops->file_fcntl(f, F_SETFL, O_APPEND), 0);
	}
	filp_close(f, nullptr);
}

KTEST(tomoyo_checks, a_domain_not_entered_is_marked_once_outside_enforcing_mode)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	TestFile ls("/tomoyo_kt_unready");
	KT_ASSERT(ls.ok());
	// The children exist but use a profile nobody defined, so no process
	// may enter them once the policy is loaded.
	struct tomoyo_domain_info *learning = domain_with("<kernel> /kt/learn", {"use_profile 203"});
	struct tomoyo_domain_info *enforcing =
		domain_with("<kernel> /kt/strict", {"use_profile 201", "file execute /tomoyo_kt_unready"});
	KT_ASSERT(learning && enforcing);
	KT_ASSERT(domain_with("<kernel> /kt/learn /tomoyo_kt_unready", {"use_profile 247"}));
	KT_ASSERT(domain_with("<kernel> /kt/strict /tomoyo_kt_unready", {"use_profile 247"}));
	KT_ASSERT(!learning->flags[TOMOYO_DIF_TRANSITION_FAILED]);
	PolicyOn policy;
	// Learning mode: the process stays where it was and the domain is
	// marked; a second failure leaves the mark as it is.
	for (int round = 0; round < 2; round++) {
		const ExecResult got = exec_from(learning, "/tomoyo_kt_unready");
		KT_EXPECT_EQ(got.error, 0);
		KT_ASSERT(got.domain != nullptr);
		KT_EXPECT_STREQ(got.domain, "<kernel> /kt/learn");
		KT_EXPECT(learning->flags[TOMOYO_DIF_TRANSITION_FAILED]);
	}
	// Enforcing mode refuses the execution and marks nothing.
	const ExecResult got = exec_from(enforcing, "/tomoyo_kt_unready");
	KT_EXPECT_EQ(got.error, -ENOMEM);
	KT_EXPECT(!enforcing->flags[TOMOYO_DIF_TRANSITION_FAILED]);
}

// The domains and namespaces on their lists, and how often the kernel's
// own are among them.
struct ListCounts {
	int domains = 0;
	int kernel_domain = 0;
	int namespaces = 0;
	int kernel_namespace = 0;
};

ListCounts list_counts()
{
	ListCounts counts;
	TomoyoReadSection read_section;
	struct tomoyo_domain_info *domain;
	list_for_each_entry_rcu(domain, &tomoyo_domain_list, list) {
		counts.domains++;
		counts.kernel_domain += domain == &tomoyo_kernel_domain;
	}
	struct tomoyo_policy_namespace *ns;
	list_for_each_entry_rcu(ns, &tomoyo_namespace_list, namespace_list) {
		counts.namespaces++;
		counts.kernel_namespace += ns == &tomoyo_kernel_namespace;
	}
	return counts;
}

KTEST(tomoyo_checks, start_up_set_up_runs_once)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(domain_with("<kernel> /kt/once", {}));
	KT_ASSERT(domain_with("<kt_once> /kt/once", {}));
	const ListCounts before = list_counts();
	// Start-up already set up the kernel namespace and domain; asking
	// again links neither a second time.
	tomoyo_mm_init();
	const ListCounts after = list_counts();
	KT_EXPECT_EQ(after.domains, before.domains);
	KT_EXPECT_EQ(after.namespaces, before.namespaces);
	KT_EXPECT_EQ(after.kernel_domain, 1);
	KT_EXPECT_EQ(after.kernel_namespace, 1);
}

KTEST(tomoyo_checks, an_interpreter_is_read_in_the_domain_its_script_entered)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	KT_ASSERT(profiles_ready());
	TestFile interpreter("/tomoyo_kt_interp");
	KT_ASSERT(interpreter.ok());
	struct tomoyo_domain_info *reading =
		domain_with("<kernel> /kt/script", {"use_profile 201", "file read /tomoyo_kt_interp"});
	struct tomoyo_domain_info *not_reading = domain_with("<kernel> /kt/script/bare", {"use_profile 201"});
	KT_ASSERT(reading && not_reading);
	struct file *file = filp_open("/tomoyo_kt_interp", O_RDONLY, 0);
	KT_ASSERT(!IS_ERR(file));
	struct cred *creds = prepare_creds();
	KT_ASSERT(creds);
	auto *old = static_cast<struct tomoyo_domain_info *>(creds->security);
	if (old)
		atomic_dec(&old->users);
	struct varno_binprm bprm = {};
	bprm.file = file;
	bprm.filename = "/tomoyo_kt_interp";
	bprm.cred = creds;
	{
		PolicyOn policy;
		// The credentials already carry the script's domain: only the
		// read of the interpreter is checked, and the domain stays.
		const struct {
			struct tomoyo_domain_info *domain;
			int error;
		} cases[] = {{reading, 0}, {not_reading, -EPERM}};
		for (const auto &c : cases) {
			creds->security = c.domain;
			KT_EXPECT_EQ(security_ops->bprm_check_security(&bprm), c.error);
			KT_EXPECT(creds->security == c.domain);
		}
	}
	creds->security = nullptr;
	put_cred(creds);
	filp_close(file, nullptr);
}

KTEST(tomoyo_checks, an_execution_without_an_address_space_has_no_argument_pages)
{
	if (!tomoyo_active())
		KT_SKIP("needs security=tomoyo");
	struct varno_binprm bprm = {};
	struct tomoyo_page_dump dump = {};
	KT_EXPECT(!tomoyo_dump_page(&bprm, 0x7fff0000UL, &dump));
	kfree(dump.data);
}
