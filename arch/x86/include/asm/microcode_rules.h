// Microcode update formats on plain bytes: the Intel update file (header,
// data, optional extended signature table) with its checksums and
// signature matching, and the AMD container (equivalence table, patch
// sections) with its lookups and size limits. Every walk here reads only
// inside the bytes it is given, whatever the sizes inside them claim;
// the loader calls these on firmware files, user buffers and the initial
// RAM disk, and host tests call them on blobs they build.
#pragma once

using u8 = __UINT8_TYPE__;
using u16 = __UINT16_TYPE__;
using u32 = __UINT32_TYPE__;
using u64 = __UINT64_TYPE__;

// A processor as the loader sees it.
struct cpu_signature {
	u32 sig; // CPUID leaf 1 EAX
	u32 pf;	 // platform id as a one-bit mask (Intel), else 0
	u32 rev; // current microcode revision
};

enum ucode_state {
	UCODE_ERROR = 0,
	UCODE_OK = 1, // a newer patch was found
	UCODE_NFOUND = 2,
};

// The Intel update header, at the start of each update in a file.
struct microcode_header_intel {
	u32 hdrver;
	u32 rev;
	u32 date; // month 24..31, day 16..23, year 0..15, as hex digits
	u32 sig;
	u32 cksum;
	u32 ldrver;
	u32 pf;
	u32 datasize;  // 0: DEFAULT_UCODE_DATASIZE
	u32 totalsize; // read only when datasize is not 0
	u32 reserved[3];
};
static_assert(sizeof(microcode_header_intel) == 48);
static_assert(__builtin_offsetof(microcode_header_intel, sig) == 12);
static_assert(__builtin_offsetof(microcode_header_intel, cksum) == 16);
static_assert(__builtin_offsetof(microcode_header_intel, pf) == 24);
static_assert(__builtin_offsetof(microcode_header_intel, totalsize) == 32);

struct extended_sigtable {
	u32 count;
	u32 cksum;
	u32 reserved[3];
};
static_assert(sizeof(extended_sigtable) == 20);

struct extended_signature {
	u32 sig;
	u32 pf;
	u32 cksum;
};
static_assert(sizeof(extended_signature) == 12);

// The AMD equivalence table entry.
struct equiv_cpu_entry {
	u32 installed_cpu; // CPUID leaf 1 EAX; 0 ends the table
	u32 fixed_errata_mask;
	u32 fixed_errata_compare;
	u16 equiv_cpu;
	u16 res;
};
static_assert(sizeof(equiv_cpu_entry) == 16);
static_assert(__builtin_offsetof(equiv_cpu_entry, equiv_cpu) == 12);

// The AMD patch header; the processor takes the patch by the address of
// data_code.
struct microcode_header_amd {
	u32 data_code;
	u32 patch_id;
	u16 mc_patch_data_id;
	u8 mc_patch_data_len;
	u8 init_flag;
	u32 mc_patch_data_checksum;
	u32 nb_dev_id;
	u32 sb_dev_id;
	u16 processor_rev_id;
	u8 nb_rev_id;
	u8 sb_rev_id;
	u8 bios_api_rev;
	u8 reserved1[3];
	u32 match_reg[8];
};
static_assert(sizeof(microcode_header_amd) == 64);
static_assert(__builtin_offsetof(microcode_header_amd, nb_dev_id) == 16);
static_assert(__builtin_offsetof(microcode_header_amd, processor_rev_id) == 24);
static_assert(__builtin_offsetof(microcode_header_amd, bios_api_rev) == 28);
static_assert(__builtin_offsetof(microcode_header_amd, match_reg) == 32);

namespace ucode_rules {

// Records are read by copy: files and user buffers give no alignment.
template <class T>
inline T load(const u8 *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(T));
	return v;
}

// The family of a CPUID leaf 1 signature: bits 8..11, plus 20..27 when
// the low part is 0xf.
constexpr u32 x86_family(u32 sig)
{
	u32 family = (sig >> 8) & 0xf;
	if (family == 0xf)
		family += (sig >> 20) & 0xff;
	return family;
}

// Bits 4..7, with bits 16..19 above them on families 6 and 15.
constexpr u32 x86_model(u32 sig)
{
	const u32 family = x86_family(sig);
	u32 model = (sig >> 4) & 0xf;
	if (family == 0x6 || family == 0xf)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

// Writes two lower-case hex digits of v at p.
inline char *put_hex2(char *p, u32 v)
{
	constexpr char digits[] = "0123456789abcdef";
	*p++ = digits[(v >> 4) & 0xf];
	*p++ = digits[v & 0xf];
	return p;
}

// ---- Intel ----

inline constexpr u32 MC_HEADER_SIZE = sizeof(microcode_header_intel);
inline constexpr u32 DEFAULT_UCODE_DATASIZE = 2000;
inline constexpr u32 DEFAULT_UCODE_TOTALSIZE = DEFAULT_UCODE_DATASIZE + MC_HEADER_SIZE;
inline constexpr u32 EXT_HEADER_SIZE = sizeof(extended_sigtable);
inline constexpr u32 EXT_SIGNATURE_SIZE = sizeof(extended_signature);
// Updates kept for processors that start later, and offsets remembered
// inside the initial RAM disk.
inline constexpr unsigned int MAX_UCODE_COUNT = 128;

inline constexpr u32 MSR_IA32_PLATFORM_ID = 0x17;
inline constexpr u32 MSR_IA32_UCODE_WRITE = 0x79;
// The revision register (MSR_IA32_UCODE_REV, 0x8b) is named in msr-index.h.

constexpr u32 get_datasize(const microcode_header_intel &h)
{
	return h.datasize ? h.datasize : DEFAULT_UCODE_DATASIZE;
}

constexpr u32 get_totalsize(const microcode_header_intel &h)
{
	return h.datasize ? h.totalsize : DEFAULT_UCODE_TOTALSIZE;
}

// Why an Intel update was refused, in the order the checks run.
enum class IntelFault {
	none,
	bad_data_size,	   // data + header beyond the total
	unknown_format,	   // header or loader version not 1
	small_exttable,	   // extended table too small or not whole entries
	bad_exttable_size, // extended table size disagrees with its count
	bad_ext_checksum,  // extended table words do not sum to 0
	bad_checksum,	   // header and data, or one extended signature
};

// The message printed for a fault.
constexpr const char *intel_fault_message(IntelFault f)
{
	switch (f) {
	case IntelFault::bad_data_size:
		return "error! Bad data size in microcode data file\n";
	case IntelFault::unknown_format:
		return "error! Unknown microcode update format\n";
	case IntelFault::small_exttable:
		return "error! Small exttable size in microcode data file\n";
	case IntelFault::bad_exttable_size:
		return "error! Bad exttable size in microcode data file\n";
	case IntelFault::bad_ext_checksum:
		return "aborting, bad extended signature table checksum\n";
	case IntelFault::bad_checksum:
		return "aborting, bad checksum\n";
	case IntelFault::none:
		break;
	}
	return "";
}

// -EINVAL, except -EFAULT for an extended table whose size disagrees with
// its count.
constexpr int intel_fault_errno(IntelFault f)
{
	constexpr int einval = 22, efault = 14;
	if (f == IntelFault::none)
		return 0;
	return f == IntelFault::bad_exttable_size ? -efault : -einval;
}

inline u32 word_sum(const u8 *p, u64 bytes)
{
	u32 sum = 0;
	for (u64 i = 0; i + 4 <= bytes; i += 4)
		sum += load<u32>(p + i);
	return sum;
}

// The integrity check of one update. `avail` is the number of bytes at
// mc; an update claiming more than that is refused as a bad data size,
// so nothing past mc + avail is read.
inline IntelFault intel_sanity_fault(const u8 *mc, u64 avail)
{
	if (avail < MC_HEADER_SIZE)
		return IntelFault::bad_data_size;
	const auto h = load<microcode_header_intel>(mc);
	const u64 total = get_totalsize(h);
	const u64 data = get_datasize(h);
	if (data + MC_HEADER_SIZE > total || total > avail)
		return IntelFault::bad_data_size;
	if (h.ldrver != 1 || h.hdrver != 1)
		return IntelFault::unknown_format;
	const u64 ext_size = total - MC_HEADER_SIZE - data;
	const u8 *ext = mc + MC_HEADER_SIZE + data;
	u32 ext_count = 0;
	if (ext_size) {
		if (ext_size < EXT_HEADER_SIZE || (ext_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE)
			return IntelFault::small_exttable;
		ext_count = load<extended_sigtable>(ext).count;
		if (ext_size != EXT_HEADER_SIZE + u64(EXT_SIGNATURE_SIZE) * ext_count)
			return IntelFault::bad_exttable_size;
		if (word_sum(ext, ext_size))
			return IntelFault::bad_ext_checksum;
	}
	if (word_sum(mc, MC_HEADER_SIZE + data))
		return IntelFault::bad_checksum;
	for (u32 i = 0; i < ext_count; i++) {
		const auto s = load<extended_signature>(ext + EXT_HEADER_SIZE + u64(i) * EXT_SIGNATURE_SIZE);
		if ((s.sig + s.pf + s.cksum) - (h.sig + h.pf + h.cksum))
			return IntelFault::bad_checksum;
	}
	return IntelFault::none;
}

// Signature s1 with mask p1 against s2 with p2: equal signatures and a
// shared platform bit, or no platform on either side.
constexpr bool sigmatch(u32 s1, u32 s2, u32 p1, u32 p2)
{
	return s1 == s2 && ((p1 & p2) || (p1 == 0 && p2 == 0));
}

// The extended signatures of an update that holds `total` bytes, as many
// as are whole inside it (the count is trusted only that far).
template <class Fn>
inline bool for_each_ext_signature(const u8 *mc, u64 total, Fn &&fn)
{
	const auto h = load<microcode_header_intel>(mc);
	const u64 data = get_datasize(h);
	if (total < MC_HEADER_SIZE + data + EXT_HEADER_SIZE)
		return false;
	const u8 *ext = mc + MC_HEADER_SIZE + data;
	const u64 room = (total - MC_HEADER_SIZE - data - EXT_HEADER_SIZE) / EXT_SIGNATURE_SIZE;
	u64 count = load<extended_sigtable>(ext).count;
	if (count > room)
		count = room;
	for (u64 i = 0; i < count; i++) {
		if (fn(load<extended_signature>(ext + EXT_HEADER_SIZE + i * EXT_SIGNATURE_SIZE)))
			return true;
	}
	return false;
}

// 1 when the header's or one extended signature matches (mc holds a
// checked update).
inline int get_matching_sig(u32 csig, u32 cpf, const u8 *mc)
{
	const auto h = load<microcode_header_intel>(mc);
	if (sigmatch(csig, h.sig, cpf, h.pf))
		return 1;
	return for_each_ext_signature(mc, get_totalsize(h), [&](const extended_signature &s) {
		return sigmatch(csig, s.sig, cpf, s.pf);
	});
}

constexpr int update_match_revision(const microcode_header_intel &h, u32 rev) { return h.rev > rev; }

inline int get_matching_microcode(u32 csig, u32 cpf, const u8 *mc, u32 rev)
{
	if (!update_match_revision(load<microcode_header_intel>(mc), rev))
		return 0;
	return get_matching_sig(csig, cpf, mc);
}

// Family and model of a signature equal the CPU's, through the header or
// an extended signature (the early loader keeps every stepping of them).
inline bool intel_matches_family_model(const u8 *mc, u32 csig)
{
	const auto same = [csig](u32 sig) {
		return x86_family(sig) == x86_family(csig) && x86_model(sig) == x86_model(csig);
	};
	const auto h = load<microcode_header_intel>(mc);
	if (same(h.sig))
		return true;
	return for_each_ext_signature(mc, get_totalsize(h),
				      [&](const extended_signature &s) { return same(s.sig); });
}

// How a walk over a buffer of updates ended.
enum class IntelWalkEnd {
	consumed,  // every byte belonged to a checked update
	bad_size,  // a total size of 0 or beyond the bytes left
	bad_check, // an update failed its integrity check (fault says why)
	copy_failed,
};

// The walk of a buffer of updates shared by the late loader (whose
// source copies each update out of firmware memory or a user buffer) and
// the early one (whose source reads in place). Source:
// `const u8 *fetch(u64 offset, u64 len)`, null when the bytes could not
// be had; what it returns stays valid until the next fetch.
// visit(update bytes, offset) is called for every checked update.
template <class Source, class Visit>
inline IntelWalkEnd intel_walk_updates(Source &src, u64 size, IntelFault &fault, Visit &&visit)
{
	fault = IntelFault::none;
	u64 off = 0;
	while (off < size) {
		const u64 left = size - off;
		const u8 *head = left < MC_HEADER_SIZE ? nullptr : src.fetch(off, MC_HEADER_SIZE);
		if (!head)
			return IntelWalkEnd::copy_failed;
		const u64 total = get_totalsize(load<microcode_header_intel>(head));
		if (!total || total > left)
			return IntelWalkEnd::bad_size;
		const u8 *mc = src.fetch(off, total);
		if (!mc)
			return IntelWalkEnd::copy_failed;
		fault = intel_sanity_fault(mc, total);
		if (fault != IntelFault::none)
			return IntelWalkEnd::bad_check;
		visit(mc, off);
		off += total;
	}
	return IntelWalkEnd::consumed;
}

// A source over bytes already in memory.
struct InPlace {
	const u8 *data;
	const u8 *fetch(u64 off, u64) const { return data + off; }
};

// Merge of an update into a list of kept updates: the first listed
// update whose signature and platform it matches and whose revision is
// older is replaced, and that ends the merge. An update can match several
// listed ones (through extended signatures or a mask of several platform
// bits), so one that is not newer than a match goes on to the others; a
// known one is never appended, an unknown one is while there is room.
// Returns false only for an unknown update that found the list full.
template <class Get, class Set>
inline bool intel_merge_kept(unsigned int &count, const u8 *u, Get &&get, Set &&set)
{
	const auto uh = load<microcode_header_intel>(u);
	bool known = false;
	for (unsigned int i = 0; i < count; i++) {
		const auto lh = load<microcode_header_intel>(get(i));
		if (!get_matching_sig(lh.sig, lh.pf, u))
			continue;
		known = true;
		if (uh.rev > lh.rev) {
			set(i, u);
			return true;
		}
	}
	if (known)
		return true;
	if (count >= MAX_UCODE_COUNT)
		return false;
	set(count++, u);
	return true;
}

// "intel-ucode/ff-mm-ss" (family, model, stepping in lower-case hex).
inline constexpr unsigned int INTEL_FW_NAME_LEN = sizeof("intel-ucode/00-00-00");
inline void intel_firmware_name(char (&name)[INTEL_FW_NAME_LEN], u32 family, u32 model, u32 stepping)
{
	constexpr char prefix[] = "intel-ucode/";
	char *p = name;
	for (const char c : prefix) {
		if (c)
			*p++ = c;
	}
	p = put_hex2(p, family);
	*p++ = '-';
	p = put_hex2(p, model);
	*p++ = '-';
	p = put_hex2(p, stepping);
	*p = '\0';
}

// Year, month and day of an update's date word.
struct intel_date {
	u32 year, month, day;
};
constexpr intel_date intel_update_date(u32 date)
{
	return {date & 0xffff, date >> 24, (date >> 16) & 0xff};
}

// ---- AMD ----

inline constexpr u32 UCODE_MAGIC = 0x00414d44;
inline constexpr u32 UCODE_EQUIV_CPU_TABLE_TYPE = 0;
inline constexpr u32 UCODE_UCODE_TYPE = 1;
inline constexpr u32 CONTAINER_HDR_SZ = 12;
inline constexpr u32 SECTION_HDR_SIZE = 8;
// What the early loader keeps of a patch, and the largest patch section
// it counts as part of a container.
inline constexpr u32 PATCH_MAX_SIZE = 4096;
inline constexpr u32 MSR_AMD64_PATCH_LOADER = 0xc0010020;

// The largest patch of a family.
constexpr u32 amd_patch_size_limit(u32 family)
{
	switch (family) {
	case 0x14:
		return 1824;
	case 0x15:
		return 4096;
	case 0x16:
		return 3458;
	default:
		return 2048;
	}
}

// A table of `bytes` bytes: the id of the entry for sig, else 0. The walk
// ends at an entry with installed_cpu 0 or at the table's end.
inline u16 find_equiv_id(const u8 *table, u64 bytes, u32 sig)
{
	for (u64 off = 0; off + sizeof(equiv_cpu_entry) <= bytes; off += sizeof(equiv_cpu_entry)) {
		const auto e = load<equiv_cpu_entry>(table + off);
		if (!e.installed_cpu)
			break;
		if (e.installed_cpu == sig)
			return e.equiv_cpu;
	}
	return 0;
}

// The family of an equivalence id (bits 8..11 plus 20..27 of the first
// entry with it), or 0 when no entry has it.
inline u32 equiv_id_family(const u8 *table, u64 bytes, u16 id)
{
	for (u64 off = 0; off + sizeof(equiv_cpu_entry) <= bytes; off += sizeof(equiv_cpu_entry)) {
		const auto e = load<equiv_cpu_entry>(table + off);
		if (!e.installed_cpu)
			break;
		if (e.equiv_cpu == id)
			return ((e.installed_cpu >> 8) & 0xf) + ((e.installed_cpu >> 20) & 0xff);
	}
	return 0;
}

// Why the container parse printed something.
enum class AmdFault {
	bad_table_section, // the first section is not a non-empty table
	table_alloc,	   // the table copy could not be made
	bad_patch_type,	   // the section after the table is not a patch
	no_family,	   // skipped: equivalence id without a family (value: id)
	chipset_specific,  // skipped: north/south bridge ids set (value: patch id)
	size_over_limit,   // skipped: above the family limit or the bytes left
	size_mismatch,	   // skipped: a size of 0 or one above (value: patch id)
	patch_alloc,	   // the copy of a patch could not be made
};

// The container parse for one family. The sink takes the table
// (`bool table(bytes, len)`, false when it could not be kept), each patch
// that passed (`bool patch(bytes, len)`, false on allocation failure),
// and `report(AmdFault, value)`. A section that runs past the data ends
// the parse after its own verdict; a patch header is never read past it.
template <class Sink>
inline ucode_state amd_parse_container(const u8 *data, u64 size, u32 family, Sink &sink)
{
	if (size < CONTAINER_HDR_SZ) {
		sink.report(AmdFault::bad_table_section, 0);
		return UCODE_ERROR;
	}
	const u32 type = load<u32>(data + 4);
	const u64 table_len = load<u32>(data + 8);
	if (type != UCODE_EQUIV_CPU_TABLE_TYPE || !table_len || table_len > size - CONTAINER_HDR_SZ) {
		sink.report(AmdFault::bad_table_section, 0);
		return UCODE_ERROR;
	}
	const u8 *table = data + CONTAINER_HDR_SZ;
	if (!sink.table(table, table_len)) {
		sink.report(AmdFault::table_alloc, 0);
		return UCODE_ERROR;
	}
	u64 off = CONTAINER_HDR_SZ + table_len;
	if (size - off < SECTION_HDR_SIZE || load<u32>(data + off) != UCODE_UCODE_TYPE) {
		sink.report(AmdFault::bad_patch_type, 0);
		return UCODE_ERROR;
	}
	while (size - off >= SECTION_HDR_SIZE) {
		const u64 left = size - off - SECTION_HDR_SIZE;
		const u64 patch_size = load<u32>(data + off + 4);
		const u8 *patch = data + off + SECTION_HDR_SIZE;
		const u64 step = patch_size + SECTION_HDR_SIZE;
		off = step > size - off ? size : off + step;
		if (left < sizeof(microcode_header_amd))
			break; // no whole patch header left to judge
		const auto h = load<microcode_header_amd>(patch);
		const u32 patch_family = equiv_id_family(table, table_len, h.processor_rev_id);
		if (!patch_family) {
			sink.report(AmdFault::no_family, h.processor_rev_id);
			continue;
		}
		if (patch_family != family)
			continue;
		if (h.nb_dev_id || h.sb_dev_id) {
			sink.report(AmdFault::chipset_specific, h.patch_id);
			continue;
		}
		const u64 max = left < amd_patch_size_limit(family) ? left : amd_patch_size_limit(family);
		// A patch must at least hold its own header: the loader reads it.
		if (patch_size < sizeof(microcode_header_amd) || patch_size > max) {
			if (patch_size > max)
				sink.report(AmdFault::size_over_limit, h.patch_id);
			sink.report(AmdFault::size_mismatch, h.patch_id);
			continue;
		}
		if (!sink.patch(patch, patch_size)) {
			sink.report(AmdFault::patch_alloc, 0);
			return UCODE_ERROR;
		}
	}
	return UCODE_OK;
}

// The patch a cache keeps for an id when a new one arrives: the newcomer
// only when its level is higher.
constexpr bool amd_patch_replaces(u32 cached_patch_id, u32 new_patch_id) { return new_patch_id > cached_patch_id; }

// "amd-ucode/microcode_amd.bin" below family 0x15, else
// "amd-ucode/microcode_amd_famXXh.bin".
inline constexpr unsigned int AMD_FW_NAME_LEN = sizeof("amd-ucode/microcode_amd_fam00h.bin");
inline void amd_firmware_name(char (&name)[AMD_FW_NAME_LEN], u32 family)
{
	const char *const fixed = family >= 0x15 ? "amd-ucode/microcode_amd_fam" : "amd-ucode/microcode_amd.bin";
	char *p = name;
	for (const char *s = fixed; *s; s++)
		*p++ = *s;
	if (family >= 0x15) {
		p = put_hex2(p, family);
		for (const char *s = "h.bin"; *s; s++)
			*p++ = *s;
	}
	*p = '\0';
}

// The container of an early file that holds the processor's signature.
struct amd_early_match {
	u64 offset; // of the container's magic, within the file
	u64 size;   // its header, table and the patch sections counted with it
	u16 equiv_id;
};

inline bool amd_container_start(const u8 *p, u64 left)
{
	return left >= CONTAINER_HDR_SZ && load<u32>(p) == UCODE_MAGIC &&
	       load<u32>(p + 4) == UCODE_EQUIV_CPU_TABLE_TYPE && load<u32>(p + 8);
}

// The early scan of concatenated containers: the first whose table holds
// sig. Its size counts the table and the patch sections right after it
// that are at most PATCH_MAX_SIZE and lie wholly inside the file.
inline bool amd_find_early_container(const u8 *data, u64 size, u32 sig, amd_early_match &m)
{
	u64 off = 0;
	while (amd_container_start(data + off, size - off)) {
		const u64 table_len = load<u32>(data + off + 8);
		if (table_len > size - off - CONTAINER_HDR_SZ)
			return false;
		const u8 *table = data + off + CONTAINER_HDR_SZ;
		u64 end = off + CONTAINER_HDR_SZ + table_len;
		const u16 id = find_equiv_id(table, table_len, sig);
		if (id) {
			while (size - end >= SECTION_HDR_SIZE && load<u32>(data + end) == UCODE_UCODE_TYPE) {
				const u64 len = load<u32>(data + end + 4);
				if (len > PATCH_MAX_SIZE || len > size - end - SECTION_HDR_SIZE)
					break;
				end += SECTION_HDR_SIZE + len;
			}
			m = {off, end - off, id};
			return true;
		}
		// On to the next container: section by section until a magic.
		while (size - end >= SECTION_HDR_SIZE && !amd_container_start(data + end, size - end)) {
			const u64 len = load<u32>(data + end + 4);
			if (len > size - end - SECTION_HDR_SIZE)
				return false;
			end += SECTION_HDR_SIZE + len;
		}
		off = end;
	}
	return false;
}

// The patch sections of a matched container (type 1, non-zero size,
// holding at least a patch header): fn(patch bytes, section size).
template <class Fn>
inline void amd_for_each_early_patch(const u8 *container, u64 size, Fn &&fn)
{
	u64 off = CONTAINER_HDR_SZ + load<u32>(container + 8);
	while (off <= size && size - off >= SECTION_HDR_SIZE) {
		const u32 type = load<u32>(container + off);
		const u64 len = load<u32>(container + off + 4);
		if (type != UCODE_UCODE_TYPE || !len || len > size - off - SECTION_HDR_SIZE)
			break;
		if (len >= sizeof(microcode_header_amd))
			fn(container + off + SECTION_HDR_SIZE, len);
		off += SECTION_HDR_SIZE + len;
	}
}

} // namespace ucode_rules
