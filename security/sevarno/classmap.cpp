// The table of system object classes and their permissions, in the fixed
// order that gives the numbers in classmap.h.
#include <stddef.h>

#include "include/classmap.h"

namespace {

// The permission lists that several classes begin with.
constexpr const char *file_perms[] = {
	"ioctl",
	"read",
	"write",
	"create",
	"getattr",
	"setattr",
	"lock",
	"relabelfrom",
	"relabelto",
	"append",
	"unlink",
	"link",
	"rename",
	"execute",
	"swapon",
	"quotaon",
	"mounton",
	"audit_access",
	"open",
	"execmod",
};

constexpr const char *socket_perms[] = {
	"ioctl",
	"read",
	"write",
	"create",
	"getattr",
	"setattr",
	"lock",
	"relabelfrom",
	"relabelto",
	"append",
	"bind",
	"connect",
	"listen",
	"accept",
	"getopt",
	"setopt",
	"shutdown",
	"recvfrom",
	"sendto",
	"recv_msg",
	"send_msg",
	"name_bind",
};

constexpr const char *ipc_perms[] = {
	"create",
	"destroy",
	"getattr",
	"setattr",
	"read",
	"write",
	"associate",
	"unix_read",
	"unix_write",
};

// A list of names: a shared list (or none) followed by the class's own.
struct name_list {
	const char *const *shared = nullptr;
	size_t nshared = 0;
};

template <size_t N>
constexpr name_list shared_list(const char *const (&names)[N])
{
	return {names, N};
}

// Builds one entry. Fails to compile (a throw-free constant-evaluation
// error) when a class would have more than 32 permissions.
template <size_t N>
constexpr security_class_mapping entry(const char *name, name_list shared,
					const char *const (&own)[N])
{
	security_class_mapping m{};
	m.name = name;
	size_t i = 0;
	for (size_t j = 0; j < shared.nshared; j++)
		m.perms[i++] = shared.shared[j];
	for (size_t j = 0; j < N; j++)
		m.perms[i++] = own[j];
	// One slot at least stays null to end the list.
	if (i >= sizeof(m.perms) / sizeof(m.perms[0]))
		__builtin_unreachable();
	return m;
}

constexpr security_class_mapping entry(const char *name, name_list shared)
{
	security_class_mapping m{};
	m.name = name;
	for (size_t j = 0; j < shared.nshared; j++)
		m.perms[j] = shared.shared[j];
	return m;
}

constexpr name_list own_only{};
constexpr name_list file_list = shared_list(file_perms);
constexpr name_list socket_list = shared_list(socket_perms);
constexpr name_list ipc_list = shared_list(ipc_perms);

} // namespace

extern "C" constexpr security_class_mapping secclass_map[] = {
	entry("security", own_only,
	      {"compute_av", "compute_create", "compute_member", "check_context", "load_policy",
	       "compute_relabel", "compute_user", "setenforce", "setbool", "setsecparam",
	       "setcheckreqprot", "read_policy"}),
	entry("process", own_only,
	      {"fork", "transition", "sigchld", "sigkill", "sigstop", "signull", "signal", "ptrace",
	       "getsched", "setsched", "getsession", "getpgid", "setpgid", "getcap", "setcap", "share",
	       "getattr", "setexec", "setfscreate", "noatsecure", "siginh", "setrlimit", "rlimitinh",
	       "dyntransition", "setcurrent", "execmem", "execstack", "execheap", "setkeycreate",
	       "setsockcreate"}),
	entry("system", own_only,
	      {"ipc_info", "syslog_read", "syslog_mod", "syslog_console", "module_request"}),
	entry("capability", own_only,
	      {"chown", "dac_override", "dac_read_search", "fowner", "fsetid", "kill", "setgid",
	       "setuid", "setpcap", "varno_immutable", "net_bind_service", "net_broadcast",
	       "net_admin", "net_raw", "ipc_lock", "ipc_owner", "sys_module", "sys_rawio",
	       "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot", "sys_nice",
	       "sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write",
	       "audit_control", "setfcap"}),
	entry("filesystem", own_only,
	      {"mount", "remount", "unmount", "getattr", "relabelfrom", "relabelto", "transition",
	       "associate", "quotamod", "quotaget"}),
	entry("file", file_list, {"execute_no_trans", "entrypoint"}),
	entry("dir", file_list, {"add_name", "remove_name", "reparent", "search", "rmdir"}),
	entry("fd", own_only, {"use"}),
	entry("lnk_file", file_list),
	entry("chr_file", file_list),
	entry("blk_file", file_list),
	entry("sock_file", file_list),
	entry("fifo_file", file_list),
	entry("socket", socket_list),
	entry("tcp_socket", socket_list,
	      {"connectto", "newconn", "acceptfrom", "node_bind", "name_connect"}),
	entry("udp_socket", socket_list, {"node_bind"}),
	entry("rawip_socket", socket_list, {"node_bind"}),
	entry("node", own_only,
	      {"tcp_recv", "tcp_send", "udp_recv", "udp_send", "rawip_recv", "rawip_send",
	       "enforce_dest", "dccp_recv", "dccp_send", "recvfrom", "sendto"}),
	entry("netif", own_only,
	      {"tcp_recv", "tcp_send", "udp_recv", "udp_send", "rawip_recv", "rawip_send", "dccp_recv",
	       "dccp_send", "ingress", "egress"}),
	entry("netlink_socket", socket_list),
	entry("packet_socket", socket_list),
	entry("key_socket", socket_list),
	entry("unix_stream_socket", socket_list, {"connectto", "newconn", "acceptfrom"}),
	entry("unix_dgram_socket", socket_list),
	entry("sem", ipc_list),
	entry("msg", own_only, {"send", "receive"}),
	entry("msgq", ipc_list, {"enqueue"}),
	entry("shm", ipc_list, {"lock"}),
	entry("ipc", ipc_list),
	entry("netlink_route_socket", socket_list, {"nlmsg_read", "nlmsg_write"}),
	entry("netlink_firewall_socket", socket_list, {"nlmsg_read", "nlmsg_write"}),
	entry("netlink_tcpdiag_socket", socket_list, {"nlmsg_read", "nlmsg_write"}),
	entry("netlink_nflog_socket", socket_list),
	entry("netlink_xfrm_socket", socket_list, {"nlmsg_read", "nlmsg_write"}),
	entry("netlink_sevarno_socket", socket_list),
	entry("netlink_audit_socket", socket_list,
	      {"nlmsg_read", "nlmsg_write", "nlmsg_relay", "nlmsg_readpriv", "nlmsg_tty_audit"}),
	entry("netlink_ip6fw_socket", socket_list, {"nlmsg_read", "nlmsg_write"}),
	entry("netlink_dnrt_socket", socket_list),
	entry("association", own_only, {"sendto", "recvfrom", "setcontext", "polmatch"}),
	entry("netlink_kobject_uevent_socket", socket_list),
	entry("appletalk_socket", socket_list),
	entry("packet", own_only, {"send", "recv", "relabelto", "forward_in", "forward_out"}),
	entry("key", own_only, {"view", "read", "write", "search", "link", "setattr", "create"}),
	entry("dccp_socket", socket_list, {"node_bind", "name_connect"}),
	entry("memprotect", own_only, {"mmap_zero"}),
	entry("peer", own_only, {"recv"}),
	entry("capability2", own_only,
	      {"mac_override", "mac_admin", "syslog", "wake_alarm", "block_suspend", "audit_read"}),
	entry("kernel_service", own_only, {"use_as_override", "create_files_as"}),
	entry("tun_socket", socket_list, {"attach_queue"}),
	{},
};

namespace {

constexpr bool same(const char *a, const char *b)
{
	if (!a || !b)
		return false;
	while (*a && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

constexpr size_t table_length()
{
	size_t n = 0;
	while (secclass_map[n].name)
		n++;
	return n;
}

constexpr bool class_is(u16 tclass, const char *name)
{
	return tclass >= 1 && tclass <= SECCLASS_MAX &&
	       same(secclass_map[tclass - 1].name, name);
}

constexpr bool perm_is(u16 tclass, u32 perm, const char *name)
{
	if (!perm || (perm & (perm - 1)))
		return false;
	return same(secclass_map[tclass - 1].perms[__builtin_ctz(perm)], name);
}

static_assert(table_length() == SECCLASS_MAX);

static_assert(class_is(SECCLASS_SECURITY, "security"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__COMPUTE_AV, "compute_av"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__COMPUTE_CREATE, "compute_create"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__COMPUTE_MEMBER, "compute_member"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__CHECK_CONTEXT, "check_context"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__LOAD_POLICY, "load_policy"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__COMPUTE_RELABEL, "compute_relabel"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__COMPUTE_USER, "compute_user"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__SETENFORCE, "setenforce"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__SETBOOL, "setbool"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__SETSECPARAM, "setsecparam"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__SETCHECKREQPROT, "setcheckreqprot"));
static_assert(perm_is(SECCLASS_SECURITY, SECURITY__READ_POLICY, "read_policy"));
static_assert(class_is(SECCLASS_PROCESS, "process"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__FORK, "fork"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__TRANSITION, "transition"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SIGCHLD, "sigchld"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SIGKILL, "sigkill"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SIGSTOP, "sigstop"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SIGNULL, "signull"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SIGNAL, "signal"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__PTRACE, "ptrace"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__GETSCHED, "getsched"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETSCHED, "setsched"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__GETSESSION, "getsession"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__GETPGID, "getpgid"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETPGID, "setpgid"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__GETCAP, "getcap"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETCAP, "setcap"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SHARE, "share"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETEXEC, "setexec"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETFSCREATE, "setfscreate"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__NOATSECURE, "noatsecure"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SIGINH, "siginh"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETRLIMIT, "setrlimit"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__RLIMITINH, "rlimitinh"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__DYNTRANSITION, "dyntransition"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETCURRENT, "setcurrent"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__EXECMEM, "execmem"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__EXECSTACK, "execstack"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__EXECHEAP, "execheap"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETKEYCREATE, "setkeycreate"));
static_assert(perm_is(SECCLASS_PROCESS, PROCESS__SETSOCKCREATE, "setsockcreate"));
static_assert(class_is(SECCLASS_SYSTEM, "system"));
static_assert(perm_is(SECCLASS_SYSTEM, SYSTEM__IPC_INFO, "ipc_info"));
static_assert(perm_is(SECCLASS_SYSTEM, SYSTEM__SYSLOG_READ, "syslog_read"));
static_assert(perm_is(SECCLASS_SYSTEM, SYSTEM__SYSLOG_MOD, "syslog_mod"));
static_assert(perm_is(SECCLASS_SYSTEM, SYSTEM__SYSLOG_CONSOLE, "syslog_console"));
static_assert(perm_is(SECCLASS_SYSTEM, SYSTEM__MODULE_REQUEST, "module_request"));
static_assert(class_is(SECCLASS_CAPABILITY, "capability"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__CHOWN, "chown"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__DAC_OVERRIDE, "dac_override"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__DAC_READ_SEARCH, "dac_read_search"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__FOWNER, "fowner"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__FSETID, "fsetid"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__KILL, "kill"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SETGID, "setgid"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SETUID, "setuid"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SETPCAP, "setpcap"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__VARNO_IMMUTABLE, "varno_immutable"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__NET_BIND_SERVICE, "net_bind_service"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__NET_BROADCAST, "net_broadcast"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__NET_ADMIN, "net_admin"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__NET_RAW, "net_raw"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__IPC_LOCK, "ipc_lock"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__IPC_OWNER, "ipc_owner"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_MODULE, "sys_module"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_RAWIO, "sys_rawio"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_CHROOT, "sys_chroot"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_PTRACE, "sys_ptrace"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_PACCT, "sys_pacct"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_ADMIN, "sys_admin"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_BOOT, "sys_boot"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_NICE, "sys_nice"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_RESOURCE, "sys_resource"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_TIME, "sys_time"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SYS_TTY_CONFIG, "sys_tty_config"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__MKNOD, "mknod"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__LEASE, "lease"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__AUDIT_WRITE, "audit_write"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__AUDIT_CONTROL, "audit_control"));
static_assert(perm_is(SECCLASS_CAPABILITY, CAPABILITY__SETFCAP, "setfcap"));
static_assert(class_is(SECCLASS_FILESYSTEM, "filesystem"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__MOUNT, "mount"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__REMOUNT, "remount"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__UNMOUNT, "unmount"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__TRANSITION, "transition"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__ASSOCIATE, "associate"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__QUOTAMOD, "quotamod"));
static_assert(perm_is(SECCLASS_FILESYSTEM, FILESYSTEM__QUOTAGET, "quotaget"));
static_assert(class_is(SECCLASS_FILE, "file"));
static_assert(perm_is(SECCLASS_FILE, FILE__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_FILE, FILE__READ, "read"));
static_assert(perm_is(SECCLASS_FILE, FILE__WRITE, "write"));
static_assert(perm_is(SECCLASS_FILE, FILE__CREATE, "create"));
static_assert(perm_is(SECCLASS_FILE, FILE__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_FILE, FILE__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_FILE, FILE__LOCK, "lock"));
static_assert(perm_is(SECCLASS_FILE, FILE__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_FILE, FILE__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_FILE, FILE__APPEND, "append"));
static_assert(perm_is(SECCLASS_FILE, FILE__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_FILE, FILE__LINK, "link"));
static_assert(perm_is(SECCLASS_FILE, FILE__RENAME, "rename"));
static_assert(perm_is(SECCLASS_FILE, FILE__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_FILE, FILE__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_FILE, FILE__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_FILE, FILE__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_FILE, FILE__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_FILE, FILE__OPEN, "open"));
static_assert(perm_is(SECCLASS_FILE, FILE__EXECMOD, "execmod"));
static_assert(perm_is(SECCLASS_FILE, FILE__EXECUTE_NO_TRANS, "execute_no_trans"));
static_assert(perm_is(SECCLASS_FILE, FILE__ENTRYPOINT, "entrypoint"));
static_assert(class_is(SECCLASS_DIR, "dir"));
static_assert(perm_is(SECCLASS_DIR, DIR__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_DIR, DIR__READ, "read"));
static_assert(perm_is(SECCLASS_DIR, DIR__WRITE, "write"));
static_assert(perm_is(SECCLASS_DIR, DIR__CREATE, "create"));
static_assert(perm_is(SECCLASS_DIR, DIR__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_DIR, DIR__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_DIR, DIR__LOCK, "lock"));
static_assert(perm_is(SECCLASS_DIR, DIR__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_DIR, DIR__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_DIR, DIR__APPEND, "append"));
static_assert(perm_is(SECCLASS_DIR, DIR__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_DIR, DIR__LINK, "link"));
static_assert(perm_is(SECCLASS_DIR, DIR__RENAME, "rename"));
static_assert(perm_is(SECCLASS_DIR, DIR__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_DIR, DIR__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_DIR, DIR__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_DIR, DIR__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_DIR, DIR__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_DIR, DIR__OPEN, "open"));
static_assert(perm_is(SECCLASS_DIR, DIR__EXECMOD, "execmod"));
static_assert(perm_is(SECCLASS_DIR, DIR__ADD_NAME, "add_name"));
static_assert(perm_is(SECCLASS_DIR, DIR__REMOVE_NAME, "remove_name"));
static_assert(perm_is(SECCLASS_DIR, DIR__REPARENT, "reparent"));
static_assert(perm_is(SECCLASS_DIR, DIR__SEARCH, "search"));
static_assert(perm_is(SECCLASS_DIR, DIR__RMDIR, "rmdir"));
static_assert(class_is(SECCLASS_FD, "fd"));
static_assert(perm_is(SECCLASS_FD, FD__USE, "use"));
static_assert(class_is(SECCLASS_LNK_FILE, "lnk_file"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__READ, "read"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__WRITE, "write"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__CREATE, "create"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__LOCK, "lock"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__APPEND, "append"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__LINK, "link"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__RENAME, "rename"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__OPEN, "open"));
static_assert(perm_is(SECCLASS_LNK_FILE, LNK_FILE__EXECMOD, "execmod"));
static_assert(class_is(SECCLASS_CHR_FILE, "chr_file"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__READ, "read"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__WRITE, "write"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__CREATE, "create"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__LOCK, "lock"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__APPEND, "append"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__LINK, "link"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__RENAME, "rename"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__OPEN, "open"));
static_assert(perm_is(SECCLASS_CHR_FILE, CHR_FILE__EXECMOD, "execmod"));
static_assert(class_is(SECCLASS_BLK_FILE, "blk_file"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__READ, "read"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__WRITE, "write"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__CREATE, "create"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__LOCK, "lock"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__APPEND, "append"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__LINK, "link"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__RENAME, "rename"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__OPEN, "open"));
static_assert(perm_is(SECCLASS_BLK_FILE, BLK_FILE__EXECMOD, "execmod"));
static_assert(class_is(SECCLASS_SOCK_FILE, "sock_file"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__READ, "read"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__WRITE, "write"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__CREATE, "create"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__LOCK, "lock"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__APPEND, "append"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__LINK, "link"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__RENAME, "rename"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__OPEN, "open"));
static_assert(perm_is(SECCLASS_SOCK_FILE, SOCK_FILE__EXECMOD, "execmod"));
static_assert(class_is(SECCLASS_FIFO_FILE, "fifo_file"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__READ, "read"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__WRITE, "write"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__CREATE, "create"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__LOCK, "lock"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__APPEND, "append"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__UNLINK, "unlink"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__LINK, "link"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__RENAME, "rename"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__EXECUTE, "execute"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__SWAPON, "swapon"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__QUOTAON, "quotaon"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__MOUNTON, "mounton"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__AUDIT_ACCESS, "audit_access"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__OPEN, "open"));
static_assert(perm_is(SECCLASS_FIFO_FILE, FIFO_FILE__EXECMOD, "execmod"));
static_assert(class_is(SECCLASS_SOCKET, "socket"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_SOCKET, SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_TCP_SOCKET, "tcp_socket"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__CONNECTTO, "connectto"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__NEWCONN, "newconn"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__ACCEPTFROM, "acceptfrom"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__NODE_BIND, "node_bind"));
static_assert(perm_is(SECCLASS_TCP_SOCKET, TCP_SOCKET__NAME_CONNECT, "name_connect"));
static_assert(class_is(SECCLASS_UDP_SOCKET, "udp_socket"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_UDP_SOCKET, UDP_SOCKET__NODE_BIND, "node_bind"));
static_assert(class_is(SECCLASS_RAWIP_SOCKET, "rawip_socket"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_RAWIP_SOCKET, RAWIP_SOCKET__NODE_BIND, "node_bind"));
static_assert(class_is(SECCLASS_NODE, "node"));
static_assert(perm_is(SECCLASS_NODE, NODE__TCP_RECV, "tcp_recv"));
static_assert(perm_is(SECCLASS_NODE, NODE__TCP_SEND, "tcp_send"));
static_assert(perm_is(SECCLASS_NODE, NODE__UDP_RECV, "udp_recv"));
static_assert(perm_is(SECCLASS_NODE, NODE__UDP_SEND, "udp_send"));
static_assert(perm_is(SECCLASS_NODE, NODE__RAWIP_RECV, "rawip_recv"));
static_assert(perm_is(SECCLASS_NODE, NODE__RAWIP_SEND, "rawip_send"));
static_assert(perm_is(SECCLASS_NODE, NODE__ENFORCE_DEST, "enforce_dest"));
static_assert(perm_is(SECCLASS_NODE, NODE__DCCP_RECV, "dccp_recv"));
static_assert(perm_is(SECCLASS_NODE, NODE__DCCP_SEND, "dccp_send"));
static_assert(perm_is(SECCLASS_NODE, NODE__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NODE, NODE__SENDTO, "sendto"));
static_assert(class_is(SECCLASS_NETIF, "netif"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__TCP_RECV, "tcp_recv"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__TCP_SEND, "tcp_send"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__UDP_RECV, "udp_recv"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__UDP_SEND, "udp_send"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__RAWIP_RECV, "rawip_recv"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__RAWIP_SEND, "rawip_send"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__DCCP_RECV, "dccp_recv"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__DCCP_SEND, "dccp_send"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__INGRESS, "ingress"));
static_assert(perm_is(SECCLASS_NETIF, NETIF__EGRESS, "egress"));
static_assert(class_is(SECCLASS_NETLINK_SOCKET, "netlink_socket"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_SOCKET, NETLINK_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_PACKET_SOCKET, "packet_socket"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_PACKET_SOCKET, PACKET_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_KEY_SOCKET, "key_socket"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_KEY_SOCKET, KEY_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_UNIX_STREAM_SOCKET, "unix_stream_socket"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__CONNECTTO, "connectto"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__NEWCONN, "newconn"));
static_assert(perm_is(SECCLASS_UNIX_STREAM_SOCKET, UNIX_STREAM_SOCKET__ACCEPTFROM, "acceptfrom"));
static_assert(class_is(SECCLASS_UNIX_DGRAM_SOCKET, "unix_dgram_socket"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_UNIX_DGRAM_SOCKET, UNIX_DGRAM_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_SEM, "sem"));
static_assert(perm_is(SECCLASS_SEM, SEM__CREATE, "create"));
static_assert(perm_is(SECCLASS_SEM, SEM__DESTROY, "destroy"));
static_assert(perm_is(SECCLASS_SEM, SEM__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_SEM, SEM__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_SEM, SEM__READ, "read"));
static_assert(perm_is(SECCLASS_SEM, SEM__WRITE, "write"));
static_assert(perm_is(SECCLASS_SEM, SEM__ASSOCIATE, "associate"));
static_assert(perm_is(SECCLASS_SEM, SEM__UNIX_READ, "unix_read"));
static_assert(perm_is(SECCLASS_SEM, SEM__UNIX_WRITE, "unix_write"));
static_assert(class_is(SECCLASS_MSG, "msg"));
static_assert(perm_is(SECCLASS_MSG, MSG__SEND, "send"));
static_assert(perm_is(SECCLASS_MSG, MSG__RECEIVE, "receive"));
static_assert(class_is(SECCLASS_MSGQ, "msgq"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__CREATE, "create"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__DESTROY, "destroy"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__READ, "read"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__WRITE, "write"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__ASSOCIATE, "associate"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__UNIX_READ, "unix_read"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__UNIX_WRITE, "unix_write"));
static_assert(perm_is(SECCLASS_MSGQ, MSGQ__ENQUEUE, "enqueue"));
static_assert(class_is(SECCLASS_SHM, "shm"));
static_assert(perm_is(SECCLASS_SHM, SHM__CREATE, "create"));
static_assert(perm_is(SECCLASS_SHM, SHM__DESTROY, "destroy"));
static_assert(perm_is(SECCLASS_SHM, SHM__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_SHM, SHM__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_SHM, SHM__READ, "read"));
static_assert(perm_is(SECCLASS_SHM, SHM__WRITE, "write"));
static_assert(perm_is(SECCLASS_SHM, SHM__ASSOCIATE, "associate"));
static_assert(perm_is(SECCLASS_SHM, SHM__UNIX_READ, "unix_read"));
static_assert(perm_is(SECCLASS_SHM, SHM__UNIX_WRITE, "unix_write"));
static_assert(perm_is(SECCLASS_SHM, SHM__LOCK, "lock"));
static_assert(class_is(SECCLASS_IPC, "ipc"));
static_assert(perm_is(SECCLASS_IPC, IPC__CREATE, "create"));
static_assert(perm_is(SECCLASS_IPC, IPC__DESTROY, "destroy"));
static_assert(perm_is(SECCLASS_IPC, IPC__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_IPC, IPC__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_IPC, IPC__READ, "read"));
static_assert(perm_is(SECCLASS_IPC, IPC__WRITE, "write"));
static_assert(perm_is(SECCLASS_IPC, IPC__ASSOCIATE, "associate"));
static_assert(perm_is(SECCLASS_IPC, IPC__UNIX_READ, "unix_read"));
static_assert(perm_is(SECCLASS_IPC, IPC__UNIX_WRITE, "unix_write"));
static_assert(class_is(SECCLASS_NETLINK_ROUTE_SOCKET, "netlink_route_socket"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__NLMSG_READ, "nlmsg_read"));
static_assert(perm_is(SECCLASS_NETLINK_ROUTE_SOCKET, NETLINK_ROUTE_SOCKET__NLMSG_WRITE, "nlmsg_write"));
static_assert(class_is(SECCLASS_NETLINK_FIREWALL_SOCKET, "netlink_firewall_socket"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__NLMSG_READ, "nlmsg_read"));
static_assert(perm_is(SECCLASS_NETLINK_FIREWALL_SOCKET, NETLINK_FIREWALL_SOCKET__NLMSG_WRITE, "nlmsg_write"));
static_assert(class_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, "netlink_tcpdiag_socket"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__NLMSG_READ, "nlmsg_read"));
static_assert(perm_is(SECCLASS_NETLINK_TCPDIAG_SOCKET, NETLINK_TCPDIAG_SOCKET__NLMSG_WRITE, "nlmsg_write"));
static_assert(class_is(SECCLASS_NETLINK_NFLOG_SOCKET, "netlink_nflog_socket"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_NFLOG_SOCKET, NETLINK_NFLOG_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_NETLINK_XFRM_SOCKET, "netlink_xfrm_socket"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__NLMSG_READ, "nlmsg_read"));
static_assert(perm_is(SECCLASS_NETLINK_XFRM_SOCKET, NETLINK_XFRM_SOCKET__NLMSG_WRITE, "nlmsg_write"));
static_assert(class_is(SECCLASS_NETLINK_SEVARNO_SOCKET, "netlink_sevarno_socket"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_SEVARNO_SOCKET, NETLINK_SEVARNO_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_NETLINK_AUDIT_SOCKET, "netlink_audit_socket"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__NLMSG_READ, "nlmsg_read"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__NLMSG_WRITE, "nlmsg_write"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__NLMSG_RELAY, "nlmsg_relay"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__NLMSG_READPRIV, "nlmsg_readpriv"));
static_assert(perm_is(SECCLASS_NETLINK_AUDIT_SOCKET, NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT, "nlmsg_tty_audit"));
static_assert(class_is(SECCLASS_NETLINK_IP6FW_SOCKET, "netlink_ip6fw_socket"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__NLMSG_READ, "nlmsg_read"));
static_assert(perm_is(SECCLASS_NETLINK_IP6FW_SOCKET, NETLINK_IP6FW_SOCKET__NLMSG_WRITE, "nlmsg_write"));
static_assert(class_is(SECCLASS_NETLINK_DNRT_SOCKET, "netlink_dnrt_socket"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_DNRT_SOCKET, NETLINK_DNRT_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_ASSOCIATION, "association"));
static_assert(perm_is(SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_ASSOCIATION, ASSOCIATION__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, "setcontext"));
static_assert(perm_is(SECCLASS_ASSOCIATION, ASSOCIATION__POLMATCH, "polmatch"));
static_assert(class_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, "netlink_kobject_uevent_socket"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET, NETLINK_KOBJECT_UEVENT_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_APPLETALK_SOCKET, "appletalk_socket"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_APPLETALK_SOCKET, APPLETALK_SOCKET__NAME_BIND, "name_bind"));
static_assert(class_is(SECCLASS_PACKET, "packet"));
static_assert(perm_is(SECCLASS_PACKET, PACKET__SEND, "send"));
static_assert(perm_is(SECCLASS_PACKET, PACKET__RECV, "recv"));
static_assert(perm_is(SECCLASS_PACKET, PACKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_PACKET, PACKET__FORWARD_IN, "forward_in"));
static_assert(perm_is(SECCLASS_PACKET, PACKET__FORWARD_OUT, "forward_out"));
static_assert(class_is(SECCLASS_KEY, "key"));
static_assert(perm_is(SECCLASS_KEY, KEY__VIEW, "view"));
static_assert(perm_is(SECCLASS_KEY, KEY__READ, "read"));
static_assert(perm_is(SECCLASS_KEY, KEY__WRITE, "write"));
static_assert(perm_is(SECCLASS_KEY, KEY__SEARCH, "search"));
static_assert(perm_is(SECCLASS_KEY, KEY__LINK, "link"));
static_assert(perm_is(SECCLASS_KEY, KEY__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_KEY, KEY__CREATE, "create"));
static_assert(class_is(SECCLASS_DCCP_SOCKET, "dccp_socket"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__NODE_BIND, "node_bind"));
static_assert(perm_is(SECCLASS_DCCP_SOCKET, DCCP_SOCKET__NAME_CONNECT, "name_connect"));
static_assert(class_is(SECCLASS_MEMPROTECT, "memprotect"));
static_assert(perm_is(SECCLASS_MEMPROTECT, MEMPROTECT__MMAP_ZERO, "mmap_zero"));
static_assert(class_is(SECCLASS_PEER, "peer"));
static_assert(perm_is(SECCLASS_PEER, PEER__RECV, "recv"));
static_assert(class_is(SECCLASS_CAPABILITY2, "capability2"));
static_assert(perm_is(SECCLASS_CAPABILITY2, CAPABILITY2__MAC_OVERRIDE, "mac_override"));
static_assert(perm_is(SECCLASS_CAPABILITY2, CAPABILITY2__MAC_ADMIN, "mac_admin"));
static_assert(perm_is(SECCLASS_CAPABILITY2, CAPABILITY2__SYSLOG, "syslog"));
static_assert(perm_is(SECCLASS_CAPABILITY2, CAPABILITY2__WAKE_ALARM, "wake_alarm"));
static_assert(perm_is(SECCLASS_CAPABILITY2, CAPABILITY2__BLOCK_SUSPEND, "block_suspend"));
static_assert(perm_is(SECCLASS_CAPABILITY2, CAPABILITY2__AUDIT_READ, "audit_read"));
static_assert(class_is(SECCLASS_KERNEL_SERVICE, "kernel_service"));
static_assert(perm_is(SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__USE_AS_OVERRIDE, "use_as_override"));
static_assert(perm_is(SECCLASS_KERNEL_SERVICE, KERNEL_SERVICE__CREATE_FILES_AS, "create_files_as"));
static_assert(class_is(SECCLASS_TUN_SOCKET, "tun_socket"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__IOCTL, "ioctl"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__READ, "read"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__WRITE, "write"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__CREATE, "create"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__GETATTR, "getattr"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__SETATTR, "setattr"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__LOCK, "lock"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELFROM, "relabelfrom"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__RELABELTO, "relabelto"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__APPEND, "append"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__BIND, "bind"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__CONNECT, "connect"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__LISTEN, "listen"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__ACCEPT, "accept"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__GETOPT, "getopt"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__SETOPT, "setopt"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__SHUTDOWN, "shutdown"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__RECVFROM, "recvfrom"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__SENDTO, "sendto"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__RECV_MSG, "recv_msg"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__SEND_MSG, "send_msg"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__NAME_BIND, "name_bind"));
static_assert(perm_is(SECCLASS_TUN_SOCKET, TUN_SOCKET__ATTACH_QUEUE, "attach_queue"));

} // namespace
