/* Process events over the connector: the identifier they are sent under
 * (its idx is also their multicast group), the listener's control
 * operations, and the fixed-size event record, in host byte order. */
#ifndef _UAPI_VARNO_CN_PROC_H
#define _UAPI_VARNO_CN_PROC_H

#include <stdint.h>

/* The identifier of cn_proc_event_id; records go to group CN_PROC_EVENT_IDX. */
#define CN_PROC_EVENT_IDX 1
#define CN_PROC_EVENT_VAL 1

/* The 4-byte data of a control message to the identifier above. */
#define PROC_CN_MCAST_LISTEN 1
#define PROC_CN_MCAST_IGNORE 2

/* Values of proc_event.what. */
#define PROC_EVENT_NONE 0x00000000u /* acknowledgement of a control message */
#define PROC_EVENT_FORK 0x00000001u
#define PROC_EVENT_EXEC 0x00000002u
#define PROC_EVENT_UID 0x00000004u
#define PROC_EVENT_GID 0x00000040u
#define PROC_EVENT_SID 0x00000080u
#define PROC_EVENT_PTRACE 0x00000100u
#define PROC_EVENT_COMM 0x00000200u
#define PROC_EVENT_COREDUMP 0x40000000u
#define PROC_EVENT_EXIT 0x80000000u

/* The cpu of an acknowledgement. */
#define PROC_EVENT_ACK_CPU 0xFFFFFFFFu

#define PROC_EVENT_COMM_LEN 16

/* Pids are thread ids and tgids process ids, as numbered globally; user
 * and group ids are those of the initial user namespace. Bytes an event
 * does not use are zero. */
struct proc_event {
	uint32_t what;
	uint32_t cpu;
	uint64_t timestamp_ns; /* monotonic clock */
	union {
		struct {
			uint32_t err; /* positive error number, 0 for success */
		} ack;
		struct {
			uint32_t parent_pid, parent_tgid; /* the real parent */
			uint32_t child_pid, child_tgid;
		} fork;
		struct {
			uint32_t process_pid, process_tgid;
		} exec;
		struct {
			uint32_t process_pid, process_tgid;
			union {
				uint32_t ruid;
				uint32_t rgid;
			} r;
			union {
				uint32_t euid;
				uint32_t egid;
			} e;
		} id;
		struct {
			uint32_t process_pid, process_tgid;
		} sid;
		struct {
			uint32_t process_pid, process_tgid;
			uint32_t tracer_pid, tracer_tgid; /* 0 on detach */
		} ptrace;
		struct {
			uint32_t process_pid, process_tgid;
			char comm[PROC_EVENT_COMM_LEN]; /* terminated */
		} comm;
		struct {
			uint32_t process_pid, process_tgid;
		} coredump;
		struct {
			uint32_t process_pid, process_tgid;
			uint32_t exit_code, exit_signal;
		} exit;
		uint8_t raw[24];
	} event_data;
};

#ifdef __cplusplus
#define CN_PROC_ASSERT_(cond, what) static_assert(cond, what)
#else
#define CN_PROC_ASSERT_(cond, what) _Static_assert(cond, what)
#endif
CN_PROC_ASSERT_(sizeof(struct proc_event) == 40, "proc_event is 40 bytes");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, cpu) == 4, "cpu at 4");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, timestamp_ns) == 8, "timestamp_ns at 8");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, event_data) == 16, "event_data at 16");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, event_data.fork.child_tgid) == 28, "child_tgid at 28");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, event_data.id.e.euid) == 28, "euid at 28");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, event_data.ptrace.tracer_tgid) == 28, "tracer_tgid at 28");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, event_data.comm.comm) == 24, "comm at 24");
CN_PROC_ASSERT_(__builtin_offsetof(struct proc_event, event_data.exit.exit_signal) == 28, "exit_signal at 28");
#undef CN_PROC_ASSERT_

#endif
