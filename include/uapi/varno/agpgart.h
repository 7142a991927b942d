/* Requests of the AGP aperture device (/dev/agpgart, misc minor 175).
 *
 * One process at a time is the controller: it acquires the bridge, sets
 * the transfer mode, allocates memory blocks, binds them into the aperture
 * and maps the whole aperture. It may name other processes as clients,
 * each with aperture segments that the client may then map.
 *
 * The records below use the C types of the caller's data model, so a
 * 32-bit program compiled against this header gets the 32-bit layouts
 * (the *32 records spell those out with fixed widths for the kernel). */
#ifndef _UAPI_VARNO_AGPGART_H
#define _UAPI_VARNO_AGPGART_H

#define AGPGART_MINOR 175

/* Requests: group 'A'. The 32-bit entry takes the *_32 numbers, whose
 * size field is that of the 32-bit records. */
#define AGPGART_INFO 0x80084100U       /* struct agp_info, out */
#define AGPGART_ACQUIRE 0x4101U        /* become the controller */
#define AGPGART_RELEASE 0x4102U        /* stop being the current controller */
#define AGPGART_SETUP 0x40084103U      /* struct agp_setup, in */
#define AGPGART_RESERVE 0x40084104U    /* struct agp_region, in */
#define AGPGART_PROTECT 0x40084105U    /* always refused */
#define AGPGART_ALLOCATE 0xC0084106U   /* struct agp_allocate, in/out */
#define AGPGART_DEALLOCATE 0x40044107U /* the key is the argument itself */
#define AGPGART_BIND 0x40084108U       /* struct agp_bind, in */
#define AGPGART_UNBIND 0x40084109U     /* struct agp_unbind, in */

#define AGPGART_INFO_32 0x80044100U
#define AGPGART_ACQUIRE_32 0x4101U
#define AGPGART_RELEASE_32 0x4102U
#define AGPGART_SETUP_32 0x40044103U
#define AGPGART_RESERVE_32 0x40044104U
#define AGPGART_PROTECT_32 0x40044105U
#define AGPGART_ALLOCATE_32 0xC0044106U
#define AGPGART_DEALLOCATE_32 0x40044107U
#define AGPGART_BIND_32 0x40044108U
#define AGPGART_UNBIND_32 0x40044109U

/* Access bits of agp_segment.prot. */
#define AGPGART_PROT_READ 1
#define AGPGART_PROT_WRITE 2
#define AGPGART_PROT_EXEC 4

/* Memory types of agp_allocate.type: 0 is normal memory, 1 to 0xFFFF the
 * chipset's own types; the 64-bit request refuses 0x10000 and above. */
#define AGPGART_NORMAL_MEMORY 0
#define AGPGART_USER_TYPES 0x10000

/* Segments of one reserve request: at most this many. */
#define AGPGART_MAX_SEGMENTS 16383

struct agp_version {
	unsigned short major;
	unsigned short minor;
};

struct agp_info {
	struct agp_version version;
	unsigned int bridge_id;  /* vendor ID bits 0-15, device ID bits 16-31 */
	unsigned int agp_mode;   /* the bridge's status word, reserved bits cleared */
	unsigned long aper_base; /* bus address of the aperture */
	unsigned long aper_size; /* MB */
	unsigned long pg_total;  /* pages that may be allocated */
	unsigned long pg_system; /* the same */
	unsigned long pg_used;   /* pages allocated now */
};

struct agp_setup {
	unsigned int agp_mode; /* the requested mode word */
};

struct agp_segment {
	long pg_start;          /* aperture page */
	unsigned long pg_count; /* pages */
	int prot;               /* AGPGART_PROT_* bits */
};

struct agp_region {
	int pid;                      /* the client's process ID */
	unsigned long seg_count;      /* entries of seg_list; 0 removes the client */
	struct agp_segment *seg_list;
};

struct agp_allocate {
	int key;                /* out: the block's key */
	unsigned long pg_count; /* pages */
	unsigned int type;      /* memory type */
	unsigned int physical;  /* out */
};

struct agp_bind {
	int key;
	long pg_start; /* aperture page */
};

struct agp_unbind {
	int key;
	unsigned int priority; /* ignored */
};

#ifdef __LP64__
static_assert(sizeof(struct agp_info) == 56);
static_assert(__builtin_offsetof(struct agp_info, bridge_id) == 4);
static_assert(__builtin_offsetof(struct agp_info, agp_mode) == 8);
static_assert(__builtin_offsetof(struct agp_info, aper_base) == 16);
static_assert(__builtin_offsetof(struct agp_info, aper_size) == 24);
static_assert(__builtin_offsetof(struct agp_info, pg_total) == 32);
static_assert(__builtin_offsetof(struct agp_info, pg_system) == 40);
static_assert(__builtin_offsetof(struct agp_info, pg_used) == 48);
static_assert(sizeof(struct agp_region) == 24);
static_assert(__builtin_offsetof(struct agp_region, seg_count) == 8);
static_assert(__builtin_offsetof(struct agp_region, seg_list) == 16);
static_assert(sizeof(struct agp_segment) == 24);
static_assert(__builtin_offsetof(struct agp_segment, pg_count) == 8);
static_assert(__builtin_offsetof(struct agp_segment, prot) == 16);
static_assert(sizeof(struct agp_allocate) == 24);
static_assert(__builtin_offsetof(struct agp_allocate, pg_count) == 8);
static_assert(__builtin_offsetof(struct agp_allocate, type) == 16);
static_assert(__builtin_offsetof(struct agp_allocate, physical) == 20);
static_assert(sizeof(struct agp_bind) == 16);
static_assert(__builtin_offsetof(struct agp_bind, pg_start) == 8);
#else
static_assert(sizeof(struct agp_info) == 32);
static_assert(sizeof(struct agp_region) == 12);
static_assert(sizeof(struct agp_segment) == 12);
static_assert(sizeof(struct agp_allocate) == 16);
static_assert(sizeof(struct agp_bind) == 8);
#endif
static_assert(sizeof(struct agp_version) == 4);
static_assert(__builtin_offsetof(struct agp_version, minor) == 2);
static_assert(sizeof(struct agp_setup) == 4);
static_assert(sizeof(struct agp_unbind) == 8);
static_assert(__builtin_offsetof(struct agp_unbind, priority) == 4);

/* The 32-bit callers' records with fixed widths, as the kernel reads and
 * writes them for the 32-bit entry. */
struct agp_info32 {
	struct agp_version version;
	unsigned int bridge_id;
	unsigned int agp_mode;
	unsigned int aper_base;
	unsigned int aper_size;
	unsigned int pg_total;
	unsigned int pg_system;
	unsigned int pg_used;
};

struct agp_segment32 {
	int pg_start;
	unsigned int pg_count;
	int prot;
};

struct agp_region32 {
	int pid;
	unsigned int seg_count;
	unsigned int seg_list; /* user address of agp_segment32 records */
};

struct agp_allocate32 {
	int key;
	unsigned int pg_count;
	unsigned int type;
	unsigned int physical;
};

struct agp_bind32 {
	int key;
	int pg_start;
};

struct agp_unbind32 {
	int key;
	unsigned int priority;
};

static_assert(sizeof(struct agp_info32) == 32);
static_assert(__builtin_offsetof(struct agp_info32, bridge_id) == 4);
static_assert(__builtin_offsetof(struct agp_info32, agp_mode) == 8);
static_assert(__builtin_offsetof(struct agp_info32, aper_base) == 12);
static_assert(__builtin_offsetof(struct agp_info32, aper_size) == 16);
static_assert(__builtin_offsetof(struct agp_info32, pg_total) == 20);
static_assert(__builtin_offsetof(struct agp_info32, pg_system) == 24);
static_assert(__builtin_offsetof(struct agp_info32, pg_used) == 28);
static_assert(sizeof(struct agp_segment32) == 12);
static_assert(__builtin_offsetof(struct agp_segment32, pg_count) == 4);
static_assert(__builtin_offsetof(struct agp_segment32, prot) == 8);
static_assert(sizeof(struct agp_region32) == 12);
static_assert(__builtin_offsetof(struct agp_region32, seg_count) == 4);
static_assert(__builtin_offsetof(struct agp_region32, seg_list) == 8);
static_assert(sizeof(struct agp_allocate32) == 16);
static_assert(__builtin_offsetof(struct agp_allocate32, pg_count) == 4);
static_assert(__builtin_offsetof(struct agp_allocate32, type) == 8);
static_assert(__builtin_offsetof(struct agp_allocate32, physical) == 12);
static_assert(sizeof(struct agp_bind32) == 8);
static_assert(__builtin_offsetof(struct agp_bind32, pg_start) == 4);
static_assert(sizeof(struct agp_unbind32) == 8);

#endif
