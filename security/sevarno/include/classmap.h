// The system's fixed numbering of object classes and permission bits.
//
// The hooks ask for permissions in this numbering, which does not depend on
// any loaded policy: class N is entry N of `secclass_map` (counting from 1)
// and permission bit i of a class is the i-th name of its entry. When a
// policy is loaded, the security server maps each class and permission by
// name to the policy's own values. classmap.cpp holds the table and checks at
// compile time that every constant below names the entry and bit it claims.
#pragma once

#include <varno/types.h>

// One class: its name and its permission names in bit order, the list ended
// by a null name. The table ends with an entry whose name is null.
struct security_class_mapping {
	const char *name;
	const char *perms[sizeof(u32) * 8 + 1];
};

extern "C" const struct security_class_mapping secclass_map[];

// Number of classes in the table (the last class number).
inline constexpr u16 SECCLASS_MAX = 49;

// Class numbers.
inline constexpr u16 SECCLASS_SECURITY = 1;
inline constexpr u16 SECCLASS_PROCESS = 2;
inline constexpr u16 SECCLASS_SYSTEM = 3;
inline constexpr u16 SECCLASS_CAPABILITY = 4;
inline constexpr u16 SECCLASS_FILESYSTEM = 5;
inline constexpr u16 SECCLASS_FILE = 6;
inline constexpr u16 SECCLASS_DIR = 7;
inline constexpr u16 SECCLASS_FD = 8;
inline constexpr u16 SECCLASS_LNK_FILE = 9;
inline constexpr u16 SECCLASS_CHR_FILE = 10;
inline constexpr u16 SECCLASS_BLK_FILE = 11;
inline constexpr u16 SECCLASS_SOCK_FILE = 12;
inline constexpr u16 SECCLASS_FIFO_FILE = 13;
inline constexpr u16 SECCLASS_SOCKET = 14;
inline constexpr u16 SECCLASS_TCP_SOCKET = 15;
inline constexpr u16 SECCLASS_UDP_SOCKET = 16;
inline constexpr u16 SECCLASS_RAWIP_SOCKET = 17;
inline constexpr u16 SECCLASS_NODE = 18;
inline constexpr u16 SECCLASS_NETIF = 19;
inline constexpr u16 SECCLASS_NETLINK_SOCKET = 20;
inline constexpr u16 SECCLASS_PACKET_SOCKET = 21;
inline constexpr u16 SECCLASS_KEY_SOCKET = 22;
inline constexpr u16 SECCLASS_UNIX_STREAM_SOCKET = 23;
inline constexpr u16 SECCLASS_UNIX_DGRAM_SOCKET = 24;
inline constexpr u16 SECCLASS_SEM = 25;
inline constexpr u16 SECCLASS_MSG = 26;
inline constexpr u16 SECCLASS_MSGQ = 27;
inline constexpr u16 SECCLASS_SHM = 28;
inline constexpr u16 SECCLASS_IPC = 29;
inline constexpr u16 SECCLASS_NETLINK_ROUTE_SOCKET = 30;
inline constexpr u16 SECCLASS_NETLINK_FIREWALL_SOCKET = 31;
inline constexpr u16 SECCLASS_NETLINK_TCPDIAG_SOCKET = 32;
inline constexpr u16 SECCLASS_NETLINK_NFLOG_SOCKET = 33;
inline constexpr u16 SECCLASS_NETLINK_XFRM_SOCKET = 34;
inline constexpr u16 SECCLASS_NETLINK_SEVARNO_SOCKET = 35;
inline constexpr u16 SECCLASS_NETLINK_AUDIT_SOCKET = 36;
inline constexpr u16 SECCLASS_NETLINK_IP6FW_SOCKET = 37;
inline constexpr u16 SECCLASS_NETLINK_DNRT_SOCKET = 38;
inline constexpr u16 SECCLASS_ASSOCIATION = 39;
inline constexpr u16 SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET = 40;
inline constexpr u16 SECCLASS_APPLETALK_SOCKET = 41;
inline constexpr u16 SECCLASS_PACKET = 42;
inline constexpr u16 SECCLASS_KEY = 43;
inline constexpr u16 SECCLASS_DCCP_SOCKET = 44;
inline constexpr u16 SECCLASS_MEMPROTECT = 45;
inline constexpr u16 SECCLASS_PEER = 46;
inline constexpr u16 SECCLASS_CAPABILITY2 = 47;
inline constexpr u16 SECCLASS_KERNEL_SERVICE = 48;
inline constexpr u16 SECCLASS_TUN_SOCKET = 49;

// Permissions of class security.
inline constexpr u32 SECURITY__COMPUTE_AV = 1u << 0;
inline constexpr u32 SECURITY__COMPUTE_CREATE = 1u << 1;
inline constexpr u32 SECURITY__COMPUTE_MEMBER = 1u << 2;
inline constexpr u32 SECURITY__CHECK_CONTEXT = 1u << 3;
inline constexpr u32 SECURITY__LOAD_POLICY = 1u << 4;
inline constexpr u32 SECURITY__COMPUTE_RELABEL = 1u << 5;
inline constexpr u32 SECURITY__COMPUTE_USER = 1u << 6;
inline constexpr u32 SECURITY__SETENFORCE = 1u << 7;
inline constexpr u32 SECURITY__SETBOOL = 1u << 8;
inline constexpr u32 SECURITY__SETSECPARAM = 1u << 9;
inline constexpr u32 SECURITY__SETCHECKREQPROT = 1u << 10;
inline constexpr u32 SECURITY__READ_POLICY = 1u << 11;

// Permissions of class process.
inline constexpr u32 PROCESS__FORK = 1u << 0;
inline constexpr u32 PROCESS__TRANSITION = 1u << 1;
inline constexpr u32 PROCESS__SIGCHLD = 1u << 2;
inline constexpr u32 PROCESS__SIGKILL = 1u << 3;
inline constexpr u32 PROCESS__SIGSTOP = 1u << 4;
inline constexpr u32 PROCESS__SIGNULL = 1u << 5;
inline constexpr u32 PROCESS__SIGNAL = 1u << 6;
inline constexpr u32 PROCESS__PTRACE = 1u << 7;
inline constexpr u32 PROCESS__GETSCHED = 1u << 8;
inline constexpr u32 PROCESS__SETSCHED = 1u << 9;
inline constexpr u32 PROCESS__GETSESSION = 1u << 10;
inline constexpr u32 PROCESS__GETPGID = 1u << 11;
inline constexpr u32 PROCESS__SETPGID = 1u << 12;
inline constexpr u32 PROCESS__GETCAP = 1u << 13;
inline constexpr u32 PROCESS__SETCAP = 1u << 14;
inline constexpr u32 PROCESS__SHARE = 1u << 15;
inline constexpr u32 PROCESS__GETATTR = 1u << 16;
inline constexpr u32 PROCESS__SETEXEC = 1u << 17;
inline constexpr u32 PROCESS__SETFSCREATE = 1u << 18;
inline constexpr u32 PROCESS__NOATSECURE = 1u << 19;
inline constexpr u32 PROCESS__SIGINH = 1u << 20;
inline constexpr u32 PROCESS__SETRLIMIT = 1u << 21;
inline constexpr u32 PROCESS__RLIMITINH = 1u << 22;
inline constexpr u32 PROCESS__DYNTRANSITION = 1u << 23;
inline constexpr u32 PROCESS__SETCURRENT = 1u << 24;
inline constexpr u32 PROCESS__EXECMEM = 1u << 25;
inline constexpr u32 PROCESS__EXECSTACK = 1u << 26;
inline constexpr u32 PROCESS__EXECHEAP = 1u << 27;
inline constexpr u32 PROCESS__SETKEYCREATE = 1u << 28;
inline constexpr u32 PROCESS__SETSOCKCREATE = 1u << 29;

// Permissions of class system.
inline constexpr u32 SYSTEM__IPC_INFO = 1u << 0;
inline constexpr u32 SYSTEM__SYSLOG_READ = 1u << 1;
inline constexpr u32 SYSTEM__SYSLOG_MOD = 1u << 2;
inline constexpr u32 SYSTEM__SYSLOG_CONSOLE = 1u << 3;
inline constexpr u32 SYSTEM__MODULE_REQUEST = 1u << 4;

// Permissions of class capability.
inline constexpr u32 CAPABILITY__CHOWN = 1u << 0;
inline constexpr u32 CAPABILITY__DAC_OVERRIDE = 1u << 1;
inline constexpr u32 CAPABILITY__DAC_READ_SEARCH = 1u << 2;
inline constexpr u32 CAPABILITY__FOWNER = 1u << 3;
inline constexpr u32 CAPABILITY__FSETID = 1u << 4;
inline constexpr u32 CAPABILITY__KILL = 1u << 5;
inline constexpr u32 CAPABILITY__SETGID = 1u << 6;
inline constexpr u32 CAPABILITY__SETUID = 1u << 7;
inline constexpr u32 CAPABILITY__SETPCAP = 1u << 8;
inline constexpr u32 CAPABILITY__VARNO_IMMUTABLE = 1u << 9;
inline constexpr u32 CAPABILITY__NET_BIND_SERVICE = 1u << 10;
inline constexpr u32 CAPABILITY__NET_BROADCAST = 1u << 11;
inline constexpr u32 CAPABILITY__NET_ADMIN = 1u << 12;
inline constexpr u32 CAPABILITY__NET_RAW = 1u << 13;
inline constexpr u32 CAPABILITY__IPC_LOCK = 1u << 14;
inline constexpr u32 CAPABILITY__IPC_OWNER = 1u << 15;
inline constexpr u32 CAPABILITY__SYS_MODULE = 1u << 16;
inline constexpr u32 CAPABILITY__SYS_RAWIO = 1u << 17;
inline constexpr u32 CAPABILITY__SYS_CHROOT = 1u << 18;
inline constexpr u32 CAPABILITY__SYS_PTRACE = 1u << 19;
inline constexpr u32 CAPABILITY__SYS_PACCT = 1u << 20;
inline constexpr u32 CAPABILITY__SYS_ADMIN = 1u << 21;
inline constexpr u32 CAPABILITY__SYS_BOOT = 1u << 22;
inline constexpr u32 CAPABILITY__SYS_NICE = 1u << 23;
inline constexpr u32 CAPABILITY__SYS_RESOURCE = 1u << 24;
inline constexpr u32 CAPABILITY__SYS_TIME = 1u << 25;
inline constexpr u32 CAPABILITY__SYS_TTY_CONFIG = 1u << 26;
inline constexpr u32 CAPABILITY__MKNOD = 1u << 27;
inline constexpr u32 CAPABILITY__LEASE = 1u << 28;
inline constexpr u32 CAPABILITY__AUDIT_WRITE = 1u << 29;
inline constexpr u32 CAPABILITY__AUDIT_CONTROL = 1u << 30;
inline constexpr u32 CAPABILITY__SETFCAP = 1u << 31;

// Permissions of class filesystem.
inline constexpr u32 FILESYSTEM__MOUNT = 1u << 0;
inline constexpr u32 FILESYSTEM__REMOUNT = 1u << 1;
inline constexpr u32 FILESYSTEM__UNMOUNT = 1u << 2;
inline constexpr u32 FILESYSTEM__GETATTR = 1u << 3;
inline constexpr u32 FILESYSTEM__RELABELFROM = 1u << 4;
inline constexpr u32 FILESYSTEM__RELABELTO = 1u << 5;
inline constexpr u32 FILESYSTEM__TRANSITION = 1u << 6;
inline constexpr u32 FILESYSTEM__ASSOCIATE = 1u << 7;
inline constexpr u32 FILESYSTEM__QUOTAMOD = 1u << 8;
inline constexpr u32 FILESYSTEM__QUOTAGET = 1u << 9;

// Permissions of class file.
inline constexpr u32 FILE__IOCTL = 1u << 0;
inline constexpr u32 FILE__READ = 1u << 1;
inline constexpr u32 FILE__WRITE = 1u << 2;
inline constexpr u32 FILE__CREATE = 1u << 3;
inline constexpr u32 FILE__GETATTR = 1u << 4;
inline constexpr u32 FILE__SETATTR = 1u << 5;
inline constexpr u32 FILE__LOCK = 1u << 6;
inline constexpr u32 FILE__RELABELFROM = 1u << 7;
inline constexpr u32 FILE__RELABELTO = 1u << 8;
inline constexpr u32 FILE__APPEND = 1u << 9;
inline constexpr u32 FILE__UNLINK = 1u << 10;
inline constexpr u32 FILE__LINK = 1u << 11;
inline constexpr u32 FILE__RENAME = 1u << 12;
inline constexpr u32 FILE__EXECUTE = 1u << 13;
inline constexpr u32 FILE__SWAPON = 1u << 14;
inline constexpr u32 FILE__QUOTAON = 1u << 15;
inline constexpr u32 FILE__MOUNTON = 1u << 16;
inline constexpr u32 FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 FILE__OPEN = 1u << 18;
inline constexpr u32 FILE__EXECMOD = 1u << 19;
inline constexpr u32 FILE__EXECUTE_NO_TRANS = 1u << 20;
inline constexpr u32 FILE__ENTRYPOINT = 1u << 21;

// Permissions of class dir.
inline constexpr u32 DIR__IOCTL = 1u << 0;
inline constexpr u32 DIR__READ = 1u << 1;
inline constexpr u32 DIR__WRITE = 1u << 2;
inline constexpr u32 DIR__CREATE = 1u << 3;
inline constexpr u32 DIR__GETATTR = 1u << 4;
inline constexpr u32 DIR__SETATTR = 1u << 5;
inline constexpr u32 DIR__LOCK = 1u << 6;
inline constexpr u32 DIR__RELABELFROM = 1u << 7;
inline constexpr u32 DIR__RELABELTO = 1u << 8;
inline constexpr u32 DIR__APPEND = 1u << 9;
inline constexpr u32 DIR__UNLINK = 1u << 10;
inline constexpr u32 DIR__LINK = 1u << 11;
inline constexpr u32 DIR__RENAME = 1u << 12;
inline constexpr u32 DIR__EXECUTE = 1u << 13;
inline constexpr u32 DIR__SWAPON = 1u << 14;
inline constexpr u32 DIR__QUOTAON = 1u << 15;
inline constexpr u32 DIR__MOUNTON = 1u << 16;
inline constexpr u32 DIR__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 DIR__OPEN = 1u << 18;
inline constexpr u32 DIR__EXECMOD = 1u << 19;
inline constexpr u32 DIR__ADD_NAME = 1u << 20;
inline constexpr u32 DIR__REMOVE_NAME = 1u << 21;
inline constexpr u32 DIR__REPARENT = 1u << 22;
inline constexpr u32 DIR__SEARCH = 1u << 23;
inline constexpr u32 DIR__RMDIR = 1u << 24;

// Permissions of class fd.
inline constexpr u32 FD__USE = 1u << 0;

// Permissions of class lnk_file.
inline constexpr u32 LNK_FILE__IOCTL = 1u << 0;
inline constexpr u32 LNK_FILE__READ = 1u << 1;
inline constexpr u32 LNK_FILE__WRITE = 1u << 2;
inline constexpr u32 LNK_FILE__CREATE = 1u << 3;
inline constexpr u32 LNK_FILE__GETATTR = 1u << 4;
inline constexpr u32 LNK_FILE__SETATTR = 1u << 5;
inline constexpr u32 LNK_FILE__LOCK = 1u << 6;
inline constexpr u32 LNK_FILE__RELABELFROM = 1u << 7;
inline constexpr u32 LNK_FILE__RELABELTO = 1u << 8;
inline constexpr u32 LNK_FILE__APPEND = 1u << 9;
inline constexpr u32 LNK_FILE__UNLINK = 1u << 10;
inline constexpr u32 LNK_FILE__LINK = 1u << 11;
inline constexpr u32 LNK_FILE__RENAME = 1u << 12;
inline constexpr u32 LNK_FILE__EXECUTE = 1u << 13;
inline constexpr u32 LNK_FILE__SWAPON = 1u << 14;
inline constexpr u32 LNK_FILE__QUOTAON = 1u << 15;
inline constexpr u32 LNK_FILE__MOUNTON = 1u << 16;
inline constexpr u32 LNK_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 LNK_FILE__OPEN = 1u << 18;
inline constexpr u32 LNK_FILE__EXECMOD = 1u << 19;

// Permissions of class chr_file.
inline constexpr u32 CHR_FILE__IOCTL = 1u << 0;
inline constexpr u32 CHR_FILE__READ = 1u << 1;
inline constexpr u32 CHR_FILE__WRITE = 1u << 2;
inline constexpr u32 CHR_FILE__CREATE = 1u << 3;
inline constexpr u32 CHR_FILE__GETATTR = 1u << 4;
inline constexpr u32 CHR_FILE__SETATTR = 1u << 5;
inline constexpr u32 CHR_FILE__LOCK = 1u << 6;
inline constexpr u32 CHR_FILE__RELABELFROM = 1u << 7;
inline constexpr u32 CHR_FILE__RELABELTO = 1u << 8;
inline constexpr u32 CHR_FILE__APPEND = 1u << 9;
inline constexpr u32 CHR_FILE__UNLINK = 1u << 10;
inline constexpr u32 CHR_FILE__LINK = 1u << 11;
inline constexpr u32 CHR_FILE__RENAME = 1u << 12;
inline constexpr u32 CHR_FILE__EXECUTE = 1u << 13;
inline constexpr u32 CHR_FILE__SWAPON = 1u << 14;
inline constexpr u32 CHR_FILE__QUOTAON = 1u << 15;
inline constexpr u32 CHR_FILE__MOUNTON = 1u << 16;
inline constexpr u32 CHR_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 CHR_FILE__OPEN = 1u << 18;
inline constexpr u32 CHR_FILE__EXECMOD = 1u << 19;

// Permissions of class blk_file.
inline constexpr u32 BLK_FILE__IOCTL = 1u << 0;
inline constexpr u32 BLK_FILE__READ = 1u << 1;
inline constexpr u32 BLK_FILE__WRITE = 1u << 2;
inline constexpr u32 BLK_FILE__CREATE = 1u << 3;
inline constexpr u32 BLK_FILE__GETATTR = 1u << 4;
inline constexpr u32 BLK_FILE__SETATTR = 1u << 5;
inline constexpr u32 BLK_FILE__LOCK = 1u << 6;
inline constexpr u32 BLK_FILE__RELABELFROM = 1u << 7;
inline constexpr u32 BLK_FILE__RELABELTO = 1u << 8;
inline constexpr u32 BLK_FILE__APPEND = 1u << 9;
inline constexpr u32 BLK_FILE__UNLINK = 1u << 10;
inline constexpr u32 BLK_FILE__LINK = 1u << 11;
inline constexpr u32 BLK_FILE__RENAME = 1u << 12;
inline constexpr u32 BLK_FILE__EXECUTE = 1u << 13;
inline constexpr u32 BLK_FILE__SWAPON = 1u << 14;
inline constexpr u32 BLK_FILE__QUOTAON = 1u << 15;
inline constexpr u32 BLK_FILE__MOUNTON = 1u << 16;
inline constexpr u32 BLK_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 BLK_FILE__OPEN = 1u << 18;
inline constexpr u32 BLK_FILE__EXECMOD = 1u << 19;

// Permissions of class sock_file.
inline constexpr u32 SOCK_FILE__IOCTL = 1u << 0;
inline constexpr u32 SOCK_FILE__READ = 1u << 1;
inline constexpr u32 SOCK_FILE__WRITE = 1u << 2;
inline constexpr u32 SOCK_FILE__CREATE = 1u << 3;
inline constexpr u32 SOCK_FILE__GETATTR = 1u << 4;
inline constexpr u32 SOCK_FILE__SETATTR = 1u << 5;
inline constexpr u32 SOCK_FILE__LOCK = 1u << 6;
inline constexpr u32 SOCK_FILE__RELABELFROM = 1u << 7;
inline constexpr u32 SOCK_FILE__RELABELTO = 1u << 8;
inline constexpr u32 SOCK_FILE__APPEND = 1u << 9;
inline constexpr u32 SOCK_FILE__UNLINK = 1u << 10;
inline constexpr u32 SOCK_FILE__LINK = 1u << 11;
inline constexpr u32 SOCK_FILE__RENAME = 1u << 12;
inline constexpr u32 SOCK_FILE__EXECUTE = 1u << 13;
inline constexpr u32 SOCK_FILE__SWAPON = 1u << 14;
inline constexpr u32 SOCK_FILE__QUOTAON = 1u << 15;
inline constexpr u32 SOCK_FILE__MOUNTON = 1u << 16;
inline constexpr u32 SOCK_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 SOCK_FILE__OPEN = 1u << 18;
inline constexpr u32 SOCK_FILE__EXECMOD = 1u << 19;

// Permissions of class fifo_file.
inline constexpr u32 FIFO_FILE__IOCTL = 1u << 0;
inline constexpr u32 FIFO_FILE__READ = 1u << 1;
inline constexpr u32 FIFO_FILE__WRITE = 1u << 2;
inline constexpr u32 FIFO_FILE__CREATE = 1u << 3;
inline constexpr u32 FIFO_FILE__GETATTR = 1u << 4;
inline constexpr u32 FIFO_FILE__SETATTR = 1u << 5;
inline constexpr u32 FIFO_FILE__LOCK = 1u << 6;
inline constexpr u32 FIFO_FILE__RELABELFROM = 1u << 7;
inline constexpr u32 FIFO_FILE__RELABELTO = 1u << 8;
inline constexpr u32 FIFO_FILE__APPEND = 1u << 9;
inline constexpr u32 FIFO_FILE__UNLINK = 1u << 10;
inline constexpr u32 FIFO_FILE__LINK = 1u << 11;
inline constexpr u32 FIFO_FILE__RENAME = 1u << 12;
inline constexpr u32 FIFO_FILE__EXECUTE = 1u << 13;
inline constexpr u32 FIFO_FILE__SWAPON = 1u << 14;
inline constexpr u32 FIFO_FILE__QUOTAON = 1u << 15;
inline constexpr u32 FIFO_FILE__MOUNTON = 1u << 16;
inline constexpr u32 FIFO_FILE__AUDIT_ACCESS = 1u << 17;
inline constexpr u32 FIFO_FILE__OPEN = 1u << 18;
inline constexpr u32 FIFO_FILE__EXECMOD = 1u << 19;

// Permissions of class socket.
inline constexpr u32 SOCKET__IOCTL = 1u << 0;
inline constexpr u32 SOCKET__READ = 1u << 1;
inline constexpr u32 SOCKET__WRITE = 1u << 2;
inline constexpr u32 SOCKET__CREATE = 1u << 3;
inline constexpr u32 SOCKET__GETATTR = 1u << 4;
inline constexpr u32 SOCKET__SETATTR = 1u << 5;
inline constexpr u32 SOCKET__LOCK = 1u << 6;
inline constexpr u32 SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 SOCKET__APPEND = 1u << 9;
inline constexpr u32 SOCKET__BIND = 1u << 10;
inline constexpr u32 SOCKET__CONNECT = 1u << 11;
inline constexpr u32 SOCKET__LISTEN = 1u << 12;
inline constexpr u32 SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 SOCKET__GETOPT = 1u << 14;
inline constexpr u32 SOCKET__SETOPT = 1u << 15;
inline constexpr u32 SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 SOCKET__SENDTO = 1u << 18;
inline constexpr u32 SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 SOCKET__NAME_BIND = 1u << 21;

// Permissions of class tcp_socket.
inline constexpr u32 TCP_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 TCP_SOCKET__READ = 1u << 1;
inline constexpr u32 TCP_SOCKET__WRITE = 1u << 2;
inline constexpr u32 TCP_SOCKET__CREATE = 1u << 3;
inline constexpr u32 TCP_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 TCP_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 TCP_SOCKET__LOCK = 1u << 6;
inline constexpr u32 TCP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 TCP_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 TCP_SOCKET__APPEND = 1u << 9;
inline constexpr u32 TCP_SOCKET__BIND = 1u << 10;
inline constexpr u32 TCP_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 TCP_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 TCP_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 TCP_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 TCP_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 TCP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 TCP_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 TCP_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 TCP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 TCP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 TCP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 TCP_SOCKET__CONNECTTO = 1u << 22;
inline constexpr u32 TCP_SOCKET__NEWCONN = 1u << 23;
inline constexpr u32 TCP_SOCKET__ACCEPTFROM = 1u << 24;
inline constexpr u32 TCP_SOCKET__NODE_BIND = 1u << 25;
inline constexpr u32 TCP_SOCKET__NAME_CONNECT = 1u << 26;

// Permissions of class udp_socket.
inline constexpr u32 UDP_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 UDP_SOCKET__READ = 1u << 1;
inline constexpr u32 UDP_SOCKET__WRITE = 1u << 2;
inline constexpr u32 UDP_SOCKET__CREATE = 1u << 3;
inline constexpr u32 UDP_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 UDP_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 UDP_SOCKET__LOCK = 1u << 6;
inline constexpr u32 UDP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 UDP_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 UDP_SOCKET__APPEND = 1u << 9;
inline constexpr u32 UDP_SOCKET__BIND = 1u << 10;
inline constexpr u32 UDP_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 UDP_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 UDP_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 UDP_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 UDP_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 UDP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 UDP_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 UDP_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 UDP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 UDP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 UDP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 UDP_SOCKET__NODE_BIND = 1u << 22;

// Permissions of class rawip_socket.
inline constexpr u32 RAWIP_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 RAWIP_SOCKET__READ = 1u << 1;
inline constexpr u32 RAWIP_SOCKET__WRITE = 1u << 2;
inline constexpr u32 RAWIP_SOCKET__CREATE = 1u << 3;
inline constexpr u32 RAWIP_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 RAWIP_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 RAWIP_SOCKET__LOCK = 1u << 6;
inline constexpr u32 RAWIP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 RAWIP_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 RAWIP_SOCKET__APPEND = 1u << 9;
inline constexpr u32 RAWIP_SOCKET__BIND = 1u << 10;
inline constexpr u32 RAWIP_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 RAWIP_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 RAWIP_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 RAWIP_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 RAWIP_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 RAWIP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 RAWIP_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 RAWIP_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 RAWIP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 RAWIP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 RAWIP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 RAWIP_SOCKET__NODE_BIND = 1u << 22;

// Permissions of class node.
inline constexpr u32 NODE__TCP_RECV = 1u << 0;
inline constexpr u32 NODE__TCP_SEND = 1u << 1;
inline constexpr u32 NODE__UDP_RECV = 1u << 2;
inline constexpr u32 NODE__UDP_SEND = 1u << 3;
inline constexpr u32 NODE__RAWIP_RECV = 1u << 4;
inline constexpr u32 NODE__RAWIP_SEND = 1u << 5;
inline constexpr u32 NODE__ENFORCE_DEST = 1u << 6;
inline constexpr u32 NODE__DCCP_RECV = 1u << 7;
inline constexpr u32 NODE__DCCP_SEND = 1u << 8;
inline constexpr u32 NODE__RECVFROM = 1u << 9;
inline constexpr u32 NODE__SENDTO = 1u << 10;

// Permissions of class netif.
inline constexpr u32 NETIF__TCP_RECV = 1u << 0;
inline constexpr u32 NETIF__TCP_SEND = 1u << 1;
inline constexpr u32 NETIF__UDP_RECV = 1u << 2;
inline constexpr u32 NETIF__UDP_SEND = 1u << 3;
inline constexpr u32 NETIF__RAWIP_RECV = 1u << 4;
inline constexpr u32 NETIF__RAWIP_SEND = 1u << 5;
inline constexpr u32 NETIF__DCCP_RECV = 1u << 6;
inline constexpr u32 NETIF__DCCP_SEND = 1u << 7;
inline constexpr u32 NETIF__INGRESS = 1u << 8;
inline constexpr u32 NETIF__EGRESS = 1u << 9;

// Permissions of class netlink_socket.
inline constexpr u32 NETLINK_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class packet_socket.
inline constexpr u32 PACKET_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 PACKET_SOCKET__READ = 1u << 1;
inline constexpr u32 PACKET_SOCKET__WRITE = 1u << 2;
inline constexpr u32 PACKET_SOCKET__CREATE = 1u << 3;
inline constexpr u32 PACKET_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 PACKET_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 PACKET_SOCKET__LOCK = 1u << 6;
inline constexpr u32 PACKET_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 PACKET_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 PACKET_SOCKET__APPEND = 1u << 9;
inline constexpr u32 PACKET_SOCKET__BIND = 1u << 10;
inline constexpr u32 PACKET_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 PACKET_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 PACKET_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 PACKET_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 PACKET_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 PACKET_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 PACKET_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 PACKET_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 PACKET_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 PACKET_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 PACKET_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class key_socket.
inline constexpr u32 KEY_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 KEY_SOCKET__READ = 1u << 1;
inline constexpr u32 KEY_SOCKET__WRITE = 1u << 2;
inline constexpr u32 KEY_SOCKET__CREATE = 1u << 3;
inline constexpr u32 KEY_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 KEY_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 KEY_SOCKET__LOCK = 1u << 6;
inline constexpr u32 KEY_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 KEY_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 KEY_SOCKET__APPEND = 1u << 9;
inline constexpr u32 KEY_SOCKET__BIND = 1u << 10;
inline constexpr u32 KEY_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 KEY_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 KEY_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 KEY_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 KEY_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 KEY_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 KEY_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 KEY_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 KEY_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 KEY_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 KEY_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class unix_stream_socket.
inline constexpr u32 UNIX_STREAM_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 UNIX_STREAM_SOCKET__READ = 1u << 1;
inline constexpr u32 UNIX_STREAM_SOCKET__WRITE = 1u << 2;
inline constexpr u32 UNIX_STREAM_SOCKET__CREATE = 1u << 3;
inline constexpr u32 UNIX_STREAM_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 UNIX_STREAM_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 UNIX_STREAM_SOCKET__LOCK = 1u << 6;
inline constexpr u32 UNIX_STREAM_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 UNIX_STREAM_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 UNIX_STREAM_SOCKET__APPEND = 1u << 9;
inline constexpr u32 UNIX_STREAM_SOCKET__BIND = 1u << 10;
inline constexpr u32 UNIX_STREAM_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 UNIX_STREAM_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 UNIX_STREAM_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 UNIX_STREAM_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 UNIX_STREAM_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 UNIX_STREAM_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 UNIX_STREAM_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 UNIX_STREAM_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 UNIX_STREAM_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 UNIX_STREAM_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 UNIX_STREAM_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 UNIX_STREAM_SOCKET__CONNECTTO = 1u << 22;
inline constexpr u32 UNIX_STREAM_SOCKET__NEWCONN = 1u << 23;
inline constexpr u32 UNIX_STREAM_SOCKET__ACCEPTFROM = 1u << 24;

// Permissions of class unix_dgram_socket.
inline constexpr u32 UNIX_DGRAM_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 UNIX_DGRAM_SOCKET__READ = 1u << 1;
inline constexpr u32 UNIX_DGRAM_SOCKET__WRITE = 1u << 2;
inline constexpr u32 UNIX_DGRAM_SOCKET__CREATE = 1u << 3;
inline constexpr u32 UNIX_DGRAM_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 UNIX_DGRAM_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 UNIX_DGRAM_SOCKET__LOCK = 1u << 6;
inline constexpr u32 UNIX_DGRAM_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 UNIX_DGRAM_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 UNIX_DGRAM_SOCKET__APPEND = 1u << 9;
inline constexpr u32 UNIX_DGRAM_SOCKET__BIND = 1u << 10;
inline constexpr u32 UNIX_DGRAM_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 UNIX_DGRAM_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 UNIX_DGRAM_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 UNIX_DGRAM_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 UNIX_DGRAM_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 UNIX_DGRAM_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 UNIX_DGRAM_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 UNIX_DGRAM_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 UNIX_DGRAM_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 UNIX_DGRAM_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 UNIX_DGRAM_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class sem.
inline constexpr u32 SEM__CREATE = 1u << 0;
inline constexpr u32 SEM__DESTROY = 1u << 1;
inline constexpr u32 SEM__GETATTR = 1u << 2;
inline constexpr u32 SEM__SETATTR = 1u << 3;
inline constexpr u32 SEM__READ = 1u << 4;
inline constexpr u32 SEM__WRITE = 1u << 5;
inline constexpr u32 SEM__ASSOCIATE = 1u << 6;
inline constexpr u32 SEM__UNIX_READ = 1u << 7;
inline constexpr u32 SEM__UNIX_WRITE = 1u << 8;

// Permissions of class msg.
inline constexpr u32 MSG__SEND = 1u << 0;
inline constexpr u32 MSG__RECEIVE = 1u << 1;

// Permissions of class msgq.
inline constexpr u32 MSGQ__CREATE = 1u << 0;
inline constexpr u32 MSGQ__DESTROY = 1u << 1;
inline constexpr u32 MSGQ__GETATTR = 1u << 2;
inline constexpr u32 MSGQ__SETATTR = 1u << 3;
inline constexpr u32 MSGQ__READ = 1u << 4;
inline constexpr u32 MSGQ__WRITE = 1u << 5;
inline constexpr u32 MSGQ__ASSOCIATE = 1u << 6;
inline constexpr u32 MSGQ__UNIX_READ = 1u << 7;
inline constexpr u32 MSGQ__UNIX_WRITE = 1u << 8;
inline constexpr u32 MSGQ__ENQUEUE = 1u << 9;

// Permissions of class shm.
inline constexpr u32 SHM__CREATE = 1u << 0;
inline constexpr u32 SHM__DESTROY = 1u << 1;
inline constexpr u32 SHM__GETATTR = 1u << 2;
inline constexpr u32 SHM__SETATTR = 1u << 3;
inline constexpr u32 SHM__READ = 1u << 4;
inline constexpr u32 SHM__WRITE = 1u << 5;
inline constexpr u32 SHM__ASSOCIATE = 1u << 6;
inline constexpr u32 SHM__UNIX_READ = 1u << 7;
inline constexpr u32 SHM__UNIX_WRITE = 1u << 8;
inline constexpr u32 SHM__LOCK = 1u << 9;

// Permissions of class ipc.
inline constexpr u32 IPC__CREATE = 1u << 0;
inline constexpr u32 IPC__DESTROY = 1u << 1;
inline constexpr u32 IPC__GETATTR = 1u << 2;
inline constexpr u32 IPC__SETATTR = 1u << 3;
inline constexpr u32 IPC__READ = 1u << 4;
inline constexpr u32 IPC__WRITE = 1u << 5;
inline constexpr u32 IPC__ASSOCIATE = 1u << 6;
inline constexpr u32 IPC__UNIX_READ = 1u << 7;
inline constexpr u32 IPC__UNIX_WRITE = 1u << 8;

// Permissions of class netlink_route_socket.
inline constexpr u32 NETLINK_ROUTE_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_ROUTE_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_ROUTE_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_ROUTE_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_ROUTE_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_ROUTE_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_ROUTE_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_ROUTE_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_ROUTE_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_ROUTE_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_ROUTE_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_ROUTE_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_ROUTE_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_ROUTE_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_ROUTE_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_ROUTE_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_ROUTE_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_ROUTE_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_ROUTE_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_ROUTE_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_ROUTE_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_ROUTE_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 NETLINK_ROUTE_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr u32 NETLINK_ROUTE_SOCKET__NLMSG_WRITE = 1u << 23;

// Permissions of class netlink_firewall_socket.
inline constexpr u32 NETLINK_FIREWALL_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr u32 NETLINK_FIREWALL_SOCKET__NLMSG_WRITE = 1u << 23;

// Permissions of class netlink_tcpdiag_socket.
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr u32 NETLINK_TCPDIAG_SOCKET__NLMSG_WRITE = 1u << 23;

// Permissions of class netlink_nflog_socket.
inline constexpr u32 NETLINK_NFLOG_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_NFLOG_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_NFLOG_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_NFLOG_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_NFLOG_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_NFLOG_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_NFLOG_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_NFLOG_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_NFLOG_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_NFLOG_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_NFLOG_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_NFLOG_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_NFLOG_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_NFLOG_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_NFLOG_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_NFLOG_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_NFLOG_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_NFLOG_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_NFLOG_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_NFLOG_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_NFLOG_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_NFLOG_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class netlink_xfrm_socket.
inline constexpr u32 NETLINK_XFRM_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_XFRM_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_XFRM_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_XFRM_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_XFRM_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_XFRM_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_XFRM_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_XFRM_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_XFRM_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_XFRM_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_XFRM_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_XFRM_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_XFRM_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_XFRM_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_XFRM_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_XFRM_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_XFRM_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_XFRM_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_XFRM_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_XFRM_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_XFRM_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_XFRM_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 NETLINK_XFRM_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr u32 NETLINK_XFRM_SOCKET__NLMSG_WRITE = 1u << 23;

// Permissions of class netlink_sevarno_socket.
inline constexpr u32 NETLINK_SEVARNO_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_SEVARNO_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class netlink_audit_socket.
inline constexpr u32 NETLINK_AUDIT_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_AUDIT_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_AUDIT_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_AUDIT_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_AUDIT_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_AUDIT_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_AUDIT_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_AUDIT_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_AUDIT_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_AUDIT_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_AUDIT_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_AUDIT_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_AUDIT_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_AUDIT_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_AUDIT_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_AUDIT_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_AUDIT_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_AUDIT_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_AUDIT_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_AUDIT_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_AUDIT_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_AUDIT_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 NETLINK_AUDIT_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr u32 NETLINK_AUDIT_SOCKET__NLMSG_WRITE = 1u << 23;
inline constexpr u32 NETLINK_AUDIT_SOCKET__NLMSG_RELAY = 1u << 24;
inline constexpr u32 NETLINK_AUDIT_SOCKET__NLMSG_READPRIV = 1u << 25;
inline constexpr u32 NETLINK_AUDIT_SOCKET__NLMSG_TTY_AUDIT = 1u << 26;

// Permissions of class netlink_ip6fw_socket.
inline constexpr u32 NETLINK_IP6FW_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_IP6FW_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_IP6FW_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_IP6FW_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_IP6FW_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_IP6FW_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_IP6FW_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_IP6FW_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_IP6FW_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_IP6FW_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_IP6FW_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_IP6FW_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_IP6FW_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_IP6FW_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_IP6FW_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_IP6FW_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_IP6FW_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_IP6FW_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_IP6FW_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_IP6FW_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_IP6FW_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_IP6FW_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 NETLINK_IP6FW_SOCKET__NLMSG_READ = 1u << 22;
inline constexpr u32 NETLINK_IP6FW_SOCKET__NLMSG_WRITE = 1u << 23;

// Permissions of class netlink_dnrt_socket.
inline constexpr u32 NETLINK_DNRT_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_DNRT_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_DNRT_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_DNRT_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_DNRT_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_DNRT_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_DNRT_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_DNRT_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_DNRT_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_DNRT_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_DNRT_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_DNRT_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_DNRT_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_DNRT_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_DNRT_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_DNRT_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_DNRT_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_DNRT_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_DNRT_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_DNRT_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_DNRT_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_DNRT_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class association.
inline constexpr u32 ASSOCIATION__SENDTO = 1u << 0;
inline constexpr u32 ASSOCIATION__RECVFROM = 1u << 1;
inline constexpr u32 ASSOCIATION__SETCONTEXT = 1u << 2;
inline constexpr u32 ASSOCIATION__POLMATCH = 1u << 3;

// Permissions of class netlink_kobject_uevent_socket.
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__READ = 1u << 1;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__WRITE = 1u << 2;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__CREATE = 1u << 3;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__LOCK = 1u << 6;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__APPEND = 1u << 9;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__BIND = 1u << 10;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 NETLINK_KOBJECT_UEVENT_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class appletalk_socket.
inline constexpr u32 APPLETALK_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 APPLETALK_SOCKET__READ = 1u << 1;
inline constexpr u32 APPLETALK_SOCKET__WRITE = 1u << 2;
inline constexpr u32 APPLETALK_SOCKET__CREATE = 1u << 3;
inline constexpr u32 APPLETALK_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 APPLETALK_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 APPLETALK_SOCKET__LOCK = 1u << 6;
inline constexpr u32 APPLETALK_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 APPLETALK_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 APPLETALK_SOCKET__APPEND = 1u << 9;
inline constexpr u32 APPLETALK_SOCKET__BIND = 1u << 10;
inline constexpr u32 APPLETALK_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 APPLETALK_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 APPLETALK_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 APPLETALK_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 APPLETALK_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 APPLETALK_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 APPLETALK_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 APPLETALK_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 APPLETALK_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 APPLETALK_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 APPLETALK_SOCKET__NAME_BIND = 1u << 21;

// Permissions of class packet.
inline constexpr u32 PACKET__SEND = 1u << 0;
inline constexpr u32 PACKET__RECV = 1u << 1;
inline constexpr u32 PACKET__RELABELTO = 1u << 2;
inline constexpr u32 PACKET__FORWARD_IN = 1u << 3;
inline constexpr u32 PACKET__FORWARD_OUT = 1u << 4;

// Permissions of class key.
inline constexpr u32 KEY__VIEW = 1u << 0;
inline constexpr u32 KEY__READ = 1u << 1;
inline constexpr u32 KEY__WRITE = 1u << 2;
inline constexpr u32 KEY__SEARCH = 1u << 3;
inline constexpr u32 KEY__LINK = 1u << 4;
inline constexpr u32 KEY__SETATTR = 1u << 5;
inline constexpr u32 KEY__CREATE = 1u << 6;

// Permissions of class dccp_socket.
inline constexpr u32 DCCP_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 DCCP_SOCKET__READ = 1u << 1;
inline constexpr u32 DCCP_SOCKET__WRITE = 1u << 2;
inline constexpr u32 DCCP_SOCKET__CREATE = 1u << 3;
inline constexpr u32 DCCP_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 DCCP_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 DCCP_SOCKET__LOCK = 1u << 6;
inline constexpr u32 DCCP_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 DCCP_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 DCCP_SOCKET__APPEND = 1u << 9;
inline constexpr u32 DCCP_SOCKET__BIND = 1u << 10;
inline constexpr u32 DCCP_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 DCCP_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 DCCP_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 DCCP_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 DCCP_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 DCCP_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 DCCP_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 DCCP_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 DCCP_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 DCCP_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 DCCP_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 DCCP_SOCKET__NODE_BIND = 1u << 22;
inline constexpr u32 DCCP_SOCKET__NAME_CONNECT = 1u << 23;

// Permissions of class memprotect.
inline constexpr u32 MEMPROTECT__MMAP_ZERO = 1u << 0;

// Permissions of class peer.
inline constexpr u32 PEER__RECV = 1u << 0;

// Permissions of class capability2.
inline constexpr u32 CAPABILITY2__MAC_OVERRIDE = 1u << 0;
inline constexpr u32 CAPABILITY2__MAC_ADMIN = 1u << 1;
inline constexpr u32 CAPABILITY2__SYSLOG = 1u << 2;
inline constexpr u32 CAPABILITY2__WAKE_ALARM = 1u << 3;
inline constexpr u32 CAPABILITY2__BLOCK_SUSPEND = 1u << 4;
inline constexpr u32 CAPABILITY2__AUDIT_READ = 1u << 5;

// Permissions of class kernel_service.
inline constexpr u32 KERNEL_SERVICE__USE_AS_OVERRIDE = 1u << 0;
inline constexpr u32 KERNEL_SERVICE__CREATE_FILES_AS = 1u << 1;

// Permissions of class tun_socket.
inline constexpr u32 TUN_SOCKET__IOCTL = 1u << 0;
inline constexpr u32 TUN_SOCKET__READ = 1u << 1;
inline constexpr u32 TUN_SOCKET__WRITE = 1u << 2;
inline constexpr u32 TUN_SOCKET__CREATE = 1u << 3;
inline constexpr u32 TUN_SOCKET__GETATTR = 1u << 4;
inline constexpr u32 TUN_SOCKET__SETATTR = 1u << 5;
inline constexpr u32 TUN_SOCKET__LOCK = 1u << 6;
inline constexpr u32 TUN_SOCKET__RELABELFROM = 1u << 7;
inline constexpr u32 TUN_SOCKET__RELABELTO = 1u << 8;
inline constexpr u32 TUN_SOCKET__APPEND = 1u << 9;
inline constexpr u32 TUN_SOCKET__BIND = 1u << 10;
inline constexpr u32 TUN_SOCKET__CONNECT = 1u << 11;
inline constexpr u32 TUN_SOCKET__LISTEN = 1u << 12;
inline constexpr u32 TUN_SOCKET__ACCEPT = 1u << 13;
inline constexpr u32 TUN_SOCKET__GETOPT = 1u << 14;
inline constexpr u32 TUN_SOCKET__SETOPT = 1u << 15;
inline constexpr u32 TUN_SOCKET__SHUTDOWN = 1u << 16;
inline constexpr u32 TUN_SOCKET__RECVFROM = 1u << 17;
inline constexpr u32 TUN_SOCKET__SENDTO = 1u << 18;
inline constexpr u32 TUN_SOCKET__RECV_MSG = 1u << 19;
inline constexpr u32 TUN_SOCKET__SEND_MSG = 1u << 20;
inline constexpr u32 TUN_SOCKET__NAME_BIND = 1u << 21;
inline constexpr u32 TUN_SOCKET__ATTACH_QUEUE = 1u << 22;

// Socket classes: labels of objects of these classes are computed as for
// processes.
constexpr bool secclass_is_socket(u16 tclass)
{
	switch (tclass) {
	case SECCLASS_SOCKET:
	case SECCLASS_TCP_SOCKET:
	case SECCLASS_UDP_SOCKET:
	case SECCLASS_RAWIP_SOCKET:
	case SECCLASS_NETLINK_SOCKET:
	case SECCLASS_PACKET_SOCKET:
	case SECCLASS_KEY_SOCKET:
	case SECCLASS_UNIX_STREAM_SOCKET:
	case SECCLASS_UNIX_DGRAM_SOCKET:
	case SECCLASS_NETLINK_ROUTE_SOCKET:
	case SECCLASS_NETLINK_FIREWALL_SOCKET:
	case SECCLASS_NETLINK_TCPDIAG_SOCKET:
	case SECCLASS_NETLINK_NFLOG_SOCKET:
	case SECCLASS_NETLINK_XFRM_SOCKET:
	case SECCLASS_NETLINK_SEVARNO_SOCKET:
	case SECCLASS_NETLINK_AUDIT_SOCKET:
	case SECCLASS_NETLINK_IP6FW_SOCKET:
	case SECCLASS_NETLINK_DNRT_SOCKET:
	case SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET:
	case SECCLASS_APPLETALK_SOCKET:
	case SECCLASS_DCCP_SOCKET:
	case SECCLASS_TUN_SOCKET:
		return true;
	default:
		return false;
	}
}
