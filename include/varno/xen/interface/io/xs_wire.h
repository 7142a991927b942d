// The xenstore's wire format: the message header and types, the error
// names a failed request is answered with, and the page shared with the
// store daemon holding the request and response rings.
#pragma once

#include <cstddef>
#include <varno/types.h>

enum xsd_sockmsg_type : u32 {
	XS_DEBUG = 0,
	XS_DIRECTORY = 1,
	XS_READ = 2,
	XS_GET_PERMS = 3,
	XS_WATCH = 4,
	XS_UNWATCH = 5,
	XS_TRANSACTION_START = 6,
	XS_TRANSACTION_END = 7,
	XS_INTRODUCE = 8,
	XS_RELEASE = 9,
	XS_GET_DOMAIN_PATH = 10,
	XS_WRITE = 11,
	XS_MKDIR = 12,
	XS_RM = 13,
	XS_SET_PERMS = 14,
	XS_WATCH_EVENT = 15,
	XS_ERROR = 16,
	XS_IS_DOMAIN_INTRODUCED = 17,
	XS_RESUME = 18,
	XS_SET_TARGET = 19,
	XS_RESTRICT = 20,
	XS_RESET_WATCHES = 21,
};

inline constexpr u32 XS_TYPE_COUNT = 22;

// One message: this header, then `len` bytes of payload. Every field is a
// little-endian unsigned 32-bit number.
struct xsd_sockmsg {
	u32 type;
	u32 req_id; // the kernel's own requests send 0
	u32 tx_id;  // 0: no transaction
	u32 len;
};
static_assert(sizeof(xsd_sockmsg) == 16);
static_assert(offsetof(xsd_sockmsg, type) == 0);
static_assert(offsetof(xsd_sockmsg, req_id) == 4);
static_assert(offsetof(xsd_sockmsg, tx_id) == 8);
static_assert(offsetof(xsd_sockmsg, len) == 12);

// The longest payload a reader accepts.
inline constexpr u32 XENSTORE_PAYLOAD_MAX = 4096;

// The strings of a watch event.
inline constexpr unsigned int XS_WATCH_PATH = 0;
inline constexpr unsigned int XS_WATCH_TOKEN = 1;

struct xsd_errors {
	int errnum;
	const char *errstring;
};

// Searched in this order; a reply body is compared whole with each name.
inline constexpr xsd_errors xsd_errors_table[] = {
	{22, "EINVAL"}, {13, "EACCES"}, {17, "EEXIST"}, {21, "EISDIR"},	  {2, "ENOENT"},
	{12, "ENOMEM"}, {28, "ENOSPC"}, {5, "EIO"},	{39, "ENOTEMPTY"}, {38, "ENOSYS"},
	{30, "EROFS"},	{16, "EBUSY"},	{11, "EAGAIN"}, {106, "EISCONN"},
};
static_assert(sizeof(xsd_errors_table) / sizeof(xsd_errors_table[0]) == 14);

// The shared page. The indexes run freely; byte i of a ring lives at
// MASK_XENSTORE_IDX(i).
typedef u32 XENSTORE_RING_IDX;
inline constexpr u32 XENSTORE_RING_SIZE = 1024;
constexpr XENSTORE_RING_IDX MASK_XENSTORE_IDX(XENSTORE_RING_IDX idx) { return idx & (XENSTORE_RING_SIZE - 1); }

struct xenstore_domain_interface {
	char req[XENSTORE_RING_SIZE]; // guest writes, store reads
	char rsp[XENSTORE_RING_SIZE]; // store writes, guest reads
	XENSTORE_RING_IDX req_cons;
	XENSTORE_RING_IDX req_prod;
	XENSTORE_RING_IDX rsp_cons;
	XENSTORE_RING_IDX rsp_prod;
};
static_assert(offsetof(xenstore_domain_interface, req) == 0);
static_assert(offsetof(xenstore_domain_interface, rsp) == 1024);
static_assert(offsetof(xenstore_domain_interface, req_cons) == 2048);
static_assert(offsetof(xenstore_domain_interface, req_prod) == 2052);
static_assert(offsetof(xenstore_domain_interface, rsp_cons) == 2056);
static_assert(offsetof(xenstore_domain_interface, rsp_prod) == 2060);
static_assert(sizeof(xenstore_domain_interface) <= 4096);
