// The disk geometry query (group 0x03).
#pragma once

inline constexpr unsigned int HDIO_GETGEO = 0x0301;

struct hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned long start;
};
static_assert(sizeof(struct hd_geometry) == 16, "hd_geometry layout");
static_assert(__builtin_offsetof(struct hd_geometry, cylinders) == 2, "hd_geometry layout");
static_assert(__builtin_offsetof(struct hd_geometry, start) == 8, "hd_geometry layout");

// As a 32-bit process sees it.
struct compat_hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	unsigned int start;
};
static_assert(sizeof(struct compat_hd_geometry) == 8, "compat_hd_geometry layout");
