// The records the serialisation store's persistent-store back end keeps:
// a 200-byte CPER header (record header and one section descriptor) in
// front of the store's data, the section types by kind of record, and the
// check that a range lies inside the error log address range. Pure logic;
// the kernel and the host tests call these.
#pragma once

#include <varno/cper.h>
#include <varno/pstore_record.h>
#include <varno/types.h>

namespace erst_rules {

struct cper_pstore_record {
	struct cper_record_header hdr;
	struct cper_section_descriptor sec_hdr;
	char data[];
};
static_assert(sizeof(struct cper_pstore_record) == 200);
static_assert(__builtin_offsetof(struct cper_pstore_record, sec_hdr) == 128);

// Record validation bits: the time stamp is valid.
inline constexpr u32 CPER_VALID_TIMESTAMP = 0x2;

// Kernel log: c197e04e-d545-4a70-9c17-a5549419eb12.
inline constexpr struct uuid_le CPER_SECTION_TYPE_DMESG =
	guid_le(0xc197e04e, 0xd545, 0x4a70, 0x9c, 0x17, 0xa5, 0x54, 0x94, 0x19, 0xeb, 0x12);
// Compressed kernel log: 4f118707-04dd-4055-b5dd-956d34ddfac6.
inline constexpr struct uuid_le CPER_SECTION_TYPE_DMESG_Z =
	guid_le(0x4f118707, 0x04dd, 0x4055, 0xb5, 0xdd, 0x95, 0x6d, 0x34, 0xdd, 0xfa, 0xc6);

// The section type a record of this kind is stored under; false for a
// kind the store does not keep.
constexpr bool pstore_section_type(enum pstore_type_id type, bool compressed, struct uuid_le *out)
{
	switch (type) {
	case PSTORE_TYPE_DMESG:
		*out = compressed ? CPER_SECTION_TYPE_DMESG_Z : CPER_SECTION_TYPE_DMESG;
		return true;
	case PSTORE_TYPE_MCE:
		*out = CPER_SECTION_TYPE_MCE;
		return true;
	default:
		return false;
	}
}

struct pstore_kind {
	enum pstore_type_id type;
	bool compressed;
};

constexpr pstore_kind pstore_kind_of(const struct uuid_le &section_type)
{
	if (guid_equal(section_type, CPER_SECTION_TYPE_DMESG_Z))
		return {PSTORE_TYPE_DMESG, true};
	if (guid_equal(section_type, CPER_SECTION_TYPE_DMESG))
		return {PSTORE_TYPE_DMESG, false};
	if (guid_equal(section_type, CPER_SECTION_TYPE_MCE))
		return {PSTORE_TYPE_MCE, false};
	return {PSTORE_TYPE_UNKNOWN, false};
}

// Fills the 200-byte header in front of size bytes of data.
inline void build_pstore_header(struct cper_pstore_record *rcd, u32 size, const struct uuid_le &section_type,
				u64 timestamp, u64 record_id)
{
	__builtin_memset(rcd, 0, sizeof(*rcd));
	__builtin_memcpy(rcd->hdr.signature, CPER_SIG_RECORD, sizeof(CPER_SIG_RECORD));
	rcd->hdr.revision = CPER_RECORD_REV;
	rcd->hdr.signature_end = CPER_SIG_END;
	rcd->hdr.section_count = 1;
	rcd->hdr.error_severity = CPER_SEV_FATAL;
	rcd->hdr.validation_bits = CPER_VALID_TIMESTAMP;
	rcd->hdr.record_length = static_cast<u32>(sizeof(*rcd)) + size;
	rcd->hdr.timestamp = timestamp;
	rcd->hdr.creator_id = CPER_CREATOR_VARNO;
	rcd->hdr.notification_type = CPER_NOTIFY_MCE;
	rcd->hdr.record_id = record_id;
	rcd->hdr.flags = CPER_HW_ERROR_FLAGS_PREVERR;
	rcd->sec_hdr.section_offset = sizeof(*rcd);
	rcd->sec_hdr.section_length = size;
	rcd->sec_hdr.revision = CPER_RECORD_REV;
	rcd->sec_hdr.flags = CPER_SEC_PRIMARY;
	rcd->sec_hdr.section_type = section_type;
	rcd->sec_hdr.section_severity = CPER_SEV_FATAL;
}

// Whether [start, start + len) lies inside [base, base + size), with no
// sum allowed to wrap.
constexpr bool range_inside(u64 start, u64 len, u64 base, u64 size)
{
	if (start < base || start + len < start || base + size < base)
		return false;
	return start + len <= base + size;
}

} // namespace erst_rules
