// The pure rules of the Intel debug store and last-branch records: the
// hardware records' layouts, the buffer limits, the kinds of branch the
// software filter knows and how a branch instruction is classified, the
// LBR select maps, how one LBR entry is read per format, the memory data
// sources of PEBS records and the walk that moves a PEBS IP back by one
// instruction. They see only values and code bytes handed to them, so
// host tests run them over tables; the kernel calls these same routines
// from the drivers.
#pragma once

#include <asm/insn.h>
#include <varno/types.h>

namespace intel_ds {

// ---- Hardware records ------------------------------------------------------------------

// The debug-store area (its address is in register 0x600).
inline constexpr int MAX_PEBS_EVENTS = 8;
struct debug_store {
	u64 bts_buffer_base;
	u64 bts_index;
	u64 bts_absolute_maximum;
	u64 bts_interrupt_threshold;
	u64 pebs_buffer_base;
	u64 pebs_index;
	u64 pebs_absolute_maximum;
	u64 pebs_interrupt_threshold;
	u64 pebs_event_reset[MAX_PEBS_EVENTS];
};
static_assert(sizeof(debug_store) == 128);
static_assert(__builtin_offsetof(debug_store, bts_interrupt_threshold) == 24);
static_assert(__builtin_offsetof(debug_store, pebs_buffer_base) == 32);
static_assert(__builtin_offsetof(debug_store, pebs_interrupt_threshold) == 56);
static_assert(__builtin_offsetof(debug_store, pebs_event_reset) == 64);

struct bts_record {
	u64 from;
	u64 to;
	u64 flags;
};
static_assert(sizeof(bts_record) == 24);

// PEBS format 0: the flags, the IP and the general registers.
#define PEBS_RECORD_CORE_FIELDS                                                                    \
	u64 flags, ip;                                                                                 \
	u64 ax, bx, cx, dx;                                                                            \
	u64 si, di, bp, sp;                                                                            \
	u64 r8, r9, r10, r11;                                                                          \
	u64 r12, r13, r14, r15
struct pebs_record_core {
	PEBS_RECORD_CORE_FIELDS;
};
static_assert(sizeof(pebs_record_core) == 144);
static_assert(__builtin_offsetof(pebs_record_core, bp) == 64);
static_assert(__builtin_offsetof(pebs_record_core, sp) == 72);

// PEBS format 1 adds the status, the data address, its source and the
// load latency.
struct pebs_record_nhm {
	PEBS_RECORD_CORE_FIELDS;
	u64 status, dla, dse, lat;
};
static_assert(sizeof(pebs_record_nhm) == 176);
static_assert(__builtin_offsetof(pebs_record_nhm, status) == 144);
static_assert(__builtin_offsetof(pebs_record_nhm, lat) == 168);

// PEBS format 2 adds the eventing IP and the transaction tuning word.
struct pebs_record_hsw {
	PEBS_RECORD_CORE_FIELDS;
	u64 status, dla, dse, lat;
	u64 real_ip, tsx_tuning;
};
#undef PEBS_RECORD_CORE_FIELDS
static_assert(sizeof(pebs_record_hsw) == 192);
static_assert(__builtin_offsetof(pebs_record_hsw, real_ip) == 176);
static_assert(__builtin_offsetof(pebs_record_hsw, tsx_tuning) == 184);

// The record size of a PEBS format; 0 for a format this driver does not
// know.
constexpr int pebs_record_size(unsigned int format)
{
	switch (format) {
	case 0:
		return sizeof(pebs_record_core);
	case 1:
		return sizeof(pebs_record_nhm);
	case 2:
		return sizeof(pebs_record_hsw);
	default:
		return 0;
	}
}

// ---- Buffer limits ---------------------------------------------------------------------

inline constexpr u64 BTS_BUFFER_SIZE = 0x10000;
inline constexpr u64 PEBS_BUFFER_SIZE = 4096;
// User code decoded for the IP fix-up is copied here; the decoder may look
// up to MAX_INSN_SIZE bytes past the last byte copied.
inline constexpr u64 INSN_BUFFER_SIZE = 4096;
inline constexpr u64 INSN_BUFFER_ALLOC = INSN_BUFFER_SIZE + MAX_INSN_SIZE;

struct buffer_limits {
	u64 maximum;
	u64 threshold;
};

// BTS: the whole records that fit, an interrupt one sixteenth of them
// before the end.
constexpr buffer_limits bts_limits(u64 base)
{
	const u64 records = BTS_BUFFER_SIZE / sizeof(bts_record);
	const u64 maximum = base + records * sizeof(bts_record);
	return {maximum, maximum - (records / 16) * sizeof(bts_record)};
}
static_assert(bts_limits(0).maximum == 2730 * 24 && bts_limits(0).maximum == 0xfff0);
static_assert(bts_limits(0).threshold == 0xf000);

// PEBS: the whole records that fit, an interrupt after every record.
constexpr buffer_limits pebs_limits(u64 base, u64 record_size)
{
	return {base + (PEBS_BUFFER_SIZE / record_size) * record_size, base + record_size};
}
static_assert(pebs_limits(0, 176).maximum == 23 * 176 && pebs_limits(0, 176).threshold == 176);

// ---- Branch kinds ----------------------------------------------------------------------

inline constexpr u32 X86_BR_NONE = 0;
inline constexpr u32 X86_BR_USER = 0x1;
inline constexpr u32 X86_BR_KERNEL = 0x2;
inline constexpr u32 X86_BR_CALL = 0x4;
inline constexpr u32 X86_BR_RET = 0x8;
inline constexpr u32 X86_BR_SYSCALL = 0x10;
inline constexpr u32 X86_BR_SYSRET = 0x20;
inline constexpr u32 X86_BR_INT = 0x40;
inline constexpr u32 X86_BR_IRET = 0x80;
inline constexpr u32 X86_BR_JCC = 0x100;
inline constexpr u32 X86_BR_JMP = 0x200;
inline constexpr u32 X86_BR_IRQ = 0x400;
inline constexpr u32 X86_BR_IND_CALL = 0x800;
inline constexpr u32 X86_BR_ABORT = 0x1000;
inline constexpr u32 X86_BR_IN_TX = 0x2000;
inline constexpr u32 X86_BR_NO_TX = 0x4000;

inline constexpr u32 X86_BR_PLM = X86_BR_USER | X86_BR_KERNEL;
inline constexpr u32 X86_BR_ANY = X86_BR_CALL | X86_BR_RET | X86_BR_SYSCALL | X86_BR_SYSRET | X86_BR_INT |
				  X86_BR_IRET | X86_BR_JCC | X86_BR_JMP | X86_BR_IRQ | X86_BR_ABORT |
				  X86_BR_IND_CALL;
inline constexpr u32 X86_BR_ALL = X86_BR_PLM | X86_BR_ANY;
inline constexpr u32 X86_BR_ANY_CALL = X86_BR_CALL | X86_BR_IND_CALL | X86_BR_SYSCALL | X86_BR_IRQ | X86_BR_INT;
static_assert(X86_BR_ANY == 0x1ffc && X86_BR_ALL == 0x1fff && X86_BR_ANY_CALL == 0xc54);

// Requested branch types (the event's branch_sample_type bits, numbered
// from bit 0) up to and including conditional branches.
inline constexpr int BRANCH_TYPE_BITS = 11;

// The software filter bits of a requested branch type.
constexpr u32 lbr_software_filter(u64 branch_sample_type)
{
	constexpr u32 bits[BRANCH_TYPE_BITS] = {
		X86_BR_USER,                             // user
		X86_BR_KERNEL,                           // kernel
		0,                                       // hypervisor: ignored
		X86_BR_ANY,                              // any
		X86_BR_ANY_CALL,                         // any call
		X86_BR_RET | X86_BR_IRET | X86_BR_SYSRET, // any return
		X86_BR_IND_CALL,                         // indirect call
		X86_BR_ABORT,                            // transaction abort
		X86_BR_IN_TX,                            // in transaction
		X86_BR_NO_TX,                            // not in transaction
		X86_BR_JCC,                              // conditional
	};
	u32 mask = 0;
	for (int i = 0; i < BRANCH_TYPE_BITS; i++)
		if (branch_sample_type & (1ULL << i))
			mask |= bits[i];
	return mask;
}
static_assert(lbr_software_filter(0x20) == 0xa8);

// The LBR select register suppresses the branches whose bits are set.
inline constexpr u64 LBR_SEL_MASK = 0x1ff;
using lbr_sel_map_t = int[BRANCH_TYPE_BITS];
inline constexpr lbr_sel_map_t nhm_lbr_sel_map = {0x2, 0x1, 0, 0x1fc, 0x1d8, 0x1e0, 0x50, 0, 0, 0, 0x4};
inline constexpr lbr_sel_map_t snb_lbr_sel_map = {0x2, 0x1, 0, 0x1fc, 0x118, 0x120, 0x10, 0, 0, 0, 0x4};

// The select register's value for a request: what the request does not
// ask for is suppressed. -1: a type the map cannot filter.
constexpr s64 lbr_select_value(const int *map, u64 sel_mask, u64 branch_sample_type)
{
	u64 mask = 0;
	for (int i = 0; i < BRANCH_TYPE_BITS; i++) {
		if (!(branch_sample_type & (1ULL << i)))
			continue;
		if (map[i] == -1)
			return -1;
		mask |= static_cast<u64>(map[i]);
	}
	return static_cast<s64>(~mask & sel_mask);
}
static_assert(lbr_select_value(snb_lbr_sel_map, LBR_SEL_MASK, 0x1 | 0x8) == 0x1);

// ---- One LBR entry ---------------------------------------------------------------------

// The per-format description: the "from" value carries a mispredict bit
// (1) and also transaction bits (2).
inline constexpr int LBR_FORMAT_32 = 0;
inline constexpr int LBR_FORMAT_EIP_FLAGS = 3;
inline constexpr int LBR_FORMAT_EIP_FLAGS2 = 4;
inline constexpr int LBR_EIP_FLAGS = 1;
inline constexpr int LBR_TSX = 2;
constexpr int lbr_desc(unsigned int format)
{
	return format == LBR_FORMAT_EIP_FLAGS ? LBR_EIP_FLAGS
	       : format == LBR_FORMAT_EIP_FLAGS2 ? (LBR_EIP_FLAGS | LBR_TSX)
						 : 0;
}

struct lbr_entry {
	u64 from;
	u64 to;
	bool mispred, predicted, in_tx, abort;
};

// Format 0 keeps both addresses in the "from" register; formats 1 and 2
// (and the formats above 4, which no table describes) hold plain 64-bit
// addresses; formats 3 and 4 carry flags in the top bits of "from".
constexpr lbr_entry lbr_decode(unsigned int format, u64 from_reg, u64 to_reg)
{
	lbr_entry e{};
	if (format == LBR_FORMAT_32) {
		e.from = from_reg & 0xffffffffULL;
		e.to = from_reg >> 32;
		return e;
	}
	const int desc = lbr_desc(format);
	u64 from = from_reg;
	int skip = 0;
	if (desc & LBR_EIP_FLAGS) {
		e.mispred = (from >> 63) & 1;
		e.predicted = !e.mispred;
		skip = 1;
	}
	if (desc & LBR_TSX) {
		e.in_tx = (from >> 62) & 1;
		e.abort = (from >> 61) & 1;
		skip = 3;
	}
	e.from = static_cast<u64>(static_cast<s64>(from << skip) >> skip);
	e.to = to_reg;
	return e;
}
static_assert(lbr_decode(3, 0x8000000000401000ULL, 1).mispred);
static_assert(lbr_decode(3, 0x4000000000401000ULL, 1).from == 0xc000000000401000ULL);
static_assert(lbr_decode(4, 0x2000000000401000ULL, 1).abort && lbr_decode(4, 0x2000000000401000ULL, 1).from == 0x401000);

// ---- Branch classification -------------------------------------------------------------

constexpr u32 privilege(u64 addr) { return (addr >> 63) ? X86_BR_KERNEL : X86_BR_USER; }

// The kind of the branch instruction at code (16 readable bytes).
inline u32 branch_kind_of_insn(const u8 *code, bool x86_64)
{
	struct insn insn;
	insn_init(&insn, code, x86_64);
	insn_get_opcode(&insn);
	if (!insn.opcode.got || !insn.opcode.nbytes)
		return X86_BR_NONE;
	const u8 op = insn.opcode.bytes[0];
	if (op == 0x0f) {
		const u8 op2 = insn.opcode.bytes[1];
		if (op2 == 0x05 || op2 == 0x34)
			return X86_BR_SYSCALL;
		if (op2 == 0x07 || op2 == 0x35)
			return X86_BR_SYSRET;
		if (op2 >= 0x80 && op2 <= 0x8f)
			return X86_BR_JCC;
		return X86_BR_NONE;
	}
	if (op >= 0x70 && op <= 0x7f)
		return X86_BR_JCC;
	switch (op) {
	case 0xc2:
	case 0xc3:
	case 0xca:
	case 0xcb:
		return X86_BR_RET;
	case 0xcf:
		return X86_BR_IRET;
	case 0xcc:
	case 0xcd:
	case 0xce:
		return X86_BR_INT;
	case 0xe8:
	case 0x9a:
		return X86_BR_CALL;
	case 0xe0:
	case 0xe1:
	case 0xe2:
	case 0xe3:
		return X86_BR_JCC;
	case 0xe9:
	case 0xea:
	case 0xeb:
		return X86_BR_JMP;
	case 0xff: {
		insn_get_modrm(&insn);
		if (!insn.modrm.got || !insn.modrm.nbytes)
			return X86_BR_NONE;
		const u8 reg = insn_modrm_reg(&insn);
		if (reg == 2 || reg == 3)
			return X86_BR_IND_CALL;
		if (reg == 4 || reg == 5)
			return X86_BR_JMP;
		return X86_BR_NONE;
	}
	default:
		return X86_BR_NONE;
	}
}

// The kind of one recorded branch. fetch(from) gives 16 readable bytes of
// the instruction at from, or nullptr when they cannot be had; x86_64 says
// how user code decodes (kernel code is always 64-bit).
template <typename Fetch>
u32 branch_type(u64 from, u64 to, bool abort, bool user_x86_64, Fetch fetch)
{
	if (!from || !to)
		return X86_BR_NONE;
	if (abort)
		return X86_BR_ABORT | privilege(to);
	const u8 *code = fetch(from);
	if (!code)
		return X86_BR_NONE;
	const bool kernel_from = (from >> 63) != 0;
	u32 kind = branch_kind_of_insn(code, kernel_from || user_x86_64);
	// A way into the kernel that is not a system call or a software
	// interrupt is an interrupt, a trap or a fault.
	if (!kernel_from && (to >> 63) && kind != X86_BR_SYSCALL && kind != X86_BR_INT)
		kind = X86_BR_IRQ;
	if (kind != X86_BR_NONE)
		kind |= privilege(to);
	return kind;
}

// The software filter over a stack of entries: entries whose kind is not
// wholly asked for are dropped, the rest move up. Returns the new count.
// classify(entry) gives the kind of one entry.
template <typename Entry, typename Classify>
u64 lbr_filter(Entry *entries, u64 nr, u32 br_sel, Classify classify)
{
	if ((br_sel & X86_BR_ALL) == X86_BR_ALL)
		return nr;
	const bool tx_asked = (br_sel & (X86_BR_IN_TX | X86_BR_NO_TX)) != 0;
	bool compress = false;
	for (u64 i = 0; i < nr; i++) {
		u32 kind = classify(entries[i]);
		if (kind != X86_BR_NONE && tx_asked)
			kind |= entries[i].in_tx ? X86_BR_IN_TX : X86_BR_NO_TX;
		if (kind == X86_BR_NONE || (kind & br_sel) != kind) {
			entries[i].from = 0;
			compress = true;
		}
	}
	if (!compress)
		return nr;
	u64 out = 0;
	for (u64 i = 0; i < nr; i++)
		if (entries[i].from)
			entries[out++] = entries[i];
	return out;
}

// ---- PEBS memory data sources ------------------------------------------------------------

// Load sources by the record's data-source index.
inline constexpr u64 pebs_data_source[16] = {
	0x80882,  0x100142, 0x100242, 0x100442, 0x100842, 0x400842, 0x200842, 0x800842,
	0x208042, 0x808042, 0x201042, 0x202042, 0x501042, 0x502042, 0x120042, 0x140042,
};

inline constexpr u64 MEM_LOCK_NA = 0x1000000;
inline constexpr u64 MEM_LOCK_LOCKED = 0x2000000;
inline constexpr u64 MEM_TLB_NA_LOCK_NA = 0x5000000; // TLB not available, lock not available
inline constexpr u64 MEM_TLB_MISS_L2 = 0x50000000;
inline constexpr u64 MEM_TLB_HIT_L1_L2 = 0x68000000;

// Models whose load records tell neither TLB nor lock.
constexpr bool pebs_no_tlb(unsigned int family, unsigned int model)
{
	return family == 6 && (model == 26 || model == 30 || model == 31 || model == 46);
}

// The data-source word fields (dse bits).
constexpr u64 DSE_LD_SOURCE = 0xf;
constexpr u64 DSE_STLB_MISS = 1ULL << 4;
constexpr u64 DSE_LOCKED = 1ULL << 5;
constexpr u64 DSE_ST_L1D_HIT = 1ULL << 0;

constexpr u64 load_latency_data(u64 dse, bool no_tlb)
{
	u64 val = pebs_data_source[dse & DSE_LD_SOURCE];
	if (no_tlb)
		return val | MEM_TLB_NA_LOCK_NA;
	val |= (dse & DSE_STLB_MISS) ? MEM_TLB_MISS_L2 : MEM_TLB_HIT_L1_L2;
	if (dse & DSE_LOCKED)
		val |= MEM_LOCK_LOCKED;
	return val;
}
static_assert(load_latency_data(1, false) == 0x68100142);

// Stores before Haswell: L1 hit or miss, STLB hit or miss, locked.
constexpr u64 precise_store_data(u64 dse)
{
	const bool hit = dse & DSE_ST_L1D_HIT;
	const bool stlb_miss = dse & DSE_STLB_MISS;
	u64 val = hit ? (stlb_miss ? 0x50080144ULL : 0x48080144ULL) : (stlb_miss ? 0x50080184ULL : 0x48080184ULL);
	if (dse & DSE_LOCKED)
		val |= MEM_LOCK_LOCKED;
	return val;
}

// Haswell stores: only the four precise store events tell L1 hit or miss.
constexpr u64 precise_store_data_hsw(u64 config, u64 dse)
{
	switch (config & 0xffff) {
	case 0x12d0:
	case 0x22d0:
	case 0x42d0:
	case 0x82d0:
		return (dse & 1) ? 0x144 : 0x184;
	default:
		return 0x24;
	}
}

// The transaction word of a format-2 record: the flags from the tuning
// word, and for an explicit abort (flag 2) with bit 0 of AX set the abort
// code from AX bits 24-31.
constexpr u64 pebs_transaction(u64 tsx_tuning, u64 ax)
{
	u64 txn = (tsx_tuning >> 32) & 0xff;
	if ((txn & 2) && (ax & 1))
		txn |= ((ax >> 24) & 0xff) << 32;
	return txn;
}

// ---- The PEBS IP fix-up -------------------------------------------------------------------

inline constexpr u64 FIXUP_MAX_DISTANCE = 4096;

// Whether the code between the last branch's target and the sampled IP
// can be walked: the same side of the kernel boundary and at most a page.
constexpr bool fixup_in_reach(u64 ip, u64 to)
{
	return ((ip ^ to) >> 63) == 0 && ip >= to && ip - to <= FIXUP_MAX_DISTANCE;
}

// Walks the instructions from `to` (its code at `code`, ip - to bytes plus
// MAX_INSN_SIZE readable) and returns the start of the instruction that
// ends exactly at ip, or 0 when the walk steps over ip or cannot decode.
inline u64 fixup_walk(u64 ip, u64 to, const u8 *code, bool x86_64)
{
	u64 at = to;
	while (at < ip) {
		struct insn insn;
		insn_init(&insn, code + (at - to), x86_64);
		insn_get_length(&insn);
		if (!insn.length)
			return 0;
		if (at + insn.length == ip)
			return at;
		at += insn.length;
	}
	return 0;
}

} // namespace intel_ds
