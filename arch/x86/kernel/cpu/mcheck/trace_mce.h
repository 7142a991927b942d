// The machine-check record trace event (system "mce"): every record as it
// is logged. The record is seen by user space, hence the asserts.
#pragma once

#include <uapi/asm/mce.h>
#include <varno/ftrace_event.h>
#include <varno/tracepoint.h>
#include <varno/types.h>

extern "C" {
extern struct tracepoint __tracepoint_mce_record;
}

inline constexpr tracepoint_event<__tracepoint_mce_record, const struct mce *> trace_mce_record;

struct mce_record_record {
	struct trace_entry ent;
	u64 mcgcap;
	u64 mcgstatus;
	u64 status;
	u64 addr;
	u64 misc;
	u64 ip;
	u64 tsc;
	u64 walltime;
	u32 cpu;
	u32 cpuid;
	u32 apicid;
	u32 socketid;
	u8 cs;
	u8 bank;
	u8 cpuvendor;

	void assign(const struct mce *m)
	{
		mcgcap = m->mcgcap;
		mcgstatus = m->mcgstatus;
		status = m->status;
		addr = m->addr;
		misc = m->misc;
		ip = m->ip;
		tsc = m->tsc;
		walltime = m->time;
		cpu = m->extcpu;
		cpuid = m->cpuid;
		apicid = m->apicid;
		socketid = m->socketid;
		cs = m->cs;
		bank = m->bank;
		cpuvendor = m->cpuvendor;
	}
};
static_assert(__builtin_offsetof(mce_record_record, mcgcap) == 8);
static_assert(__builtin_offsetof(mce_record_record, walltime) == 64);
static_assert(__builtin_offsetof(mce_record_record, cpu) == 72);
static_assert(__builtin_offsetof(mce_record_record, socketid) == 84);
static_assert(__builtin_offsetof(mce_record_record, cs) == 88);
static_assert(__builtin_offsetof(mce_record_record, bank) == 89);
static_assert(__builtin_offsetof(mce_record_record, cpuvendor) == 90);
static_assert(sizeof(mce_record_record) == 96);
