// HDMI infoframes: the bytes each kind packs into, written out; the
// buffer-size and format refusals; the dispatcher; and that every packed
// frame sums to 0.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kapi.h"

#include <varno/hdmi.h>

namespace {

using Bytes = std::vector<uint8_t>;

unsigned int byte_sum(const Bytes &bytes)
{
	unsigned int sum = 0;
	for (uint8_t b : bytes)
		sum += b;
	return sum % 256;
}

// Packs into a buffer larger than the frame, checks that the bytes past
// the frame are cleared and returns the frame's bytes.
template <typename Frame, typename Pack>
Bytes pack_into_large_buffer(Frame *frame, Pack pack)
{
	uint8_t buffer[64];
	memset(buffer, 0xee, sizeof(buffer));
	ssize_t n = pack(frame, buffer, sizeof(buffer));
	EXPECT_GT(n, 0);
	if (n <= 0)
		return {};
	for (size_t i = static_cast<size_t>(n); i < sizeof(buffer); i++)
		EXPECT_EQ(buffer[i], 0) << "byte " << i << " past the frame";
	return Bytes(buffer, buffer + n);
}

TEST(HdmiInfoframe, InitSetsTypeVersionAndLength)
{
	struct hdmi_avi_infoframe avi;
	memset(&avi, 0xff, sizeof(avi));
	EXPECT_EQ(hdmi_avi_infoframe_init(&avi), 0);
	EXPECT_EQ(avi.type, HDMI_INFOFRAME_TYPE_AVI);
	EXPECT_EQ(avi.version, 2);
	EXPECT_EQ(avi.length, 13);
	EXPECT_EQ(avi.top_bar, 0);
	EXPECT_FALSE(avi.itc);

	struct hdmi_audio_infoframe audio;
	memset(&audio, 0xff, sizeof(audio));
	EXPECT_EQ(hdmi_audio_infoframe_init(&audio), 0);
	EXPECT_EQ(audio.type, HDMI_INFOFRAME_TYPE_AUDIO);
	EXPECT_EQ(audio.version, 1);
	EXPECT_EQ(audio.length, 10);
	EXPECT_EQ(audio.channels, 0);

	struct hdmi_vendor_infoframe vendor;
	memset(&vendor, 0xff, sizeof(vendor));
	EXPECT_EQ(hdmi_vendor_infoframe_init(&vendor), 0);
	EXPECT_EQ(vendor.type, HDMI_INFOFRAME_TYPE_VENDOR);
	EXPECT_EQ(vendor.version, 1);
	EXPECT_EQ(vendor.oui, 0x000c03u);
	EXPECT_EQ(vendor.vic, 0);
	EXPECT_EQ(vendor.s3d_struct, HDMI_3D_STRUCTURE_INVALID);
}

TEST(HdmiInfoframe, SpdNamesArePaddedAndNotTerminatedWhenFull)
{
	struct hdmi_spd_infoframe spd;
	memset(&spd, 0xff, sizeof(spd));
	EXPECT_EQ(hdmi_spd_infoframe_init(&spd, "Varno", "Test Product"), 0);
	EXPECT_EQ(spd.type, HDMI_INFOFRAME_TYPE_SPD);
	EXPECT_EQ(spd.version, 1);
	EXPECT_EQ(spd.length, 25);
	EXPECT_EQ(memcmp(spd.vendor, "Varno\0\0\0", 8), 0);
	EXPECT_EQ(memcmp(spd.product, "Test Product\0\0\0\0", 16), 0);
	EXPECT_EQ(spd.sdi, HDMI_SPD_SDI_UNKNOWN);

	// Longer names are cut to the field and fill it completely.
	EXPECT_EQ(hdmi_spd_infoframe_init(&spd, "ABCDEFGHIJ", "0123456789abcdefXYZ"), 0);
	EXPECT_EQ(memcmp(spd.vendor, "ABCDEFGH", 8), 0);
	EXPECT_EQ(memcmp(spd.product, "0123456789abcdef", 16), 0);
	EXPECT_EQ(spd.sdi, HDMI_SPD_SDI_UNKNOWN);
}

TEST(HdmiInfoframe, AviPacksEveryField)
{
	struct hdmi_avi_infoframe avi;
	hdmi_avi_infoframe_init(&avi);
	avi.colorspace = HDMI_COLORSPACE_YUV444;
	avi.scan_mode = HDMI_SCAN_MODE_UNDERSCAN;
	avi.colorimetry = HDMI_COLORIMETRY_ITU_709;
	avi.picture_aspect = HDMI_PICTURE_ASPECT_16_9;
	avi.active_aspect = HDMI_ACTIVE_ASPECT_16_9;
	avi.itc = true;
	avi.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_XV_YCC_601;
	avi.quantization_range = HDMI_QUANTIZATION_RANGE_FULL;
	avi.nups = HDMI_NUPS_BOTH;
	avi.video_code = 16;
	avi.ycc_quantization_range = HDMI_YCC_QUANTIZATION_RANGE_FULL;
	avi.content_type = HDMI_CONTENT_TYPE_GAME;
	avi.pixel_repeat = 1;
	avi.top_bar = 0x0102;
	avi.bottom_bar = 0x0304;
	avi.left_bar = 0x0506;
	avi.right_bar = 0x0708;
	Bytes expected = {0x82, 0x02, 0x0d, 0x37, 0x5e, 0xaa, 0x8b, 0x10, 0x71,
			  0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07};
	EXPECT_EQ(pack_into_large_buffer(&avi, hdmi_avi_infoframe_pack), expected);
}

TEST(HdmiInfoframe, AviFlagsFollowActiveFormatAndBars)
{
	struct Case {
		const char *what;
		hdmi_active_aspect active;
		uint16_t top, bottom, left, right;
		uint8_t pb1;
	};
	const Case cases[] = {
		{"nothing present", static_cast<hdmi_active_aspect>(0), 0, 0, 0, 0, 0x00},
		{"active format only", HDMI_ACTIVE_ASPECT_PICTURE, 0, 0, 0, 0, 0x10},
		{"a bottom bar sets the vertical-bar flag", static_cast<hdmi_active_aspect>(0), 0, 1, 0, 0, 0x08},
		{"a left bar sets the horizontal-bar flag", static_cast<hdmi_active_aspect>(0), 0, 0, 1, 0, 0x04},
		{"a right bar sets the horizontal-bar flag", static_cast<hdmi_active_aspect>(0), 0, 0, 0, 0x100, 0x04},
	};
	for (const Case &c : cases) {
		struct hdmi_avi_infoframe avi;
		hdmi_avi_infoframe_init(&avi);
		avi.active_aspect = c.active;
		avi.top_bar = c.top;
		avi.bottom_bar = c.bottom;
		avi.left_bar = c.left;
		avi.right_bar = c.right;
		Bytes bytes = pack_into_large_buffer(&avi, hdmi_avi_infoframe_pack);
		ASSERT_EQ(bytes.size(), 17u) << c.what;
		EXPECT_EQ(bytes[4], c.pb1) << c.what;
		EXPECT_EQ(byte_sum(bytes), 0u) << c.what;
	}
}

TEST(HdmiInfoframe, SpdPacksNamesAndDeviceInformation)
{
	struct hdmi_spd_infoframe spd;
	hdmi_spd_infoframe_init(&spd, "Varno", "Test Product");
	spd.sdi = HDMI_SPD_SDI_PC;
	Bytes expected = {0x83, 0x01, 0x19, 0xb3, 'V', 'a', 'r', 'n', 'o', 0, 0, 0, 'T', 'e', 's', 't', ' ',
			  'P',  'r',  'o',  'd',  'u', 'c', 't', 0,   0,   0, 0, 0x09};
	EXPECT_EQ(pack_into_large_buffer(&spd, hdmi_spd_infoframe_pack), expected);
}

TEST(HdmiInfoframe, AudioPacksCodingRateAndFlags)
{
	struct hdmi_audio_infoframe audio;
	hdmi_audio_infoframe_init(&audio);
	audio.channels = 2;
	audio.coding_type = HDMI_AUDIO_CODING_TYPE_PCM;
	audio.sample_size = HDMI_AUDIO_SAMPLE_SIZE_16;
	audio.sample_frequency = HDMI_AUDIO_SAMPLE_FREQUENCY_48000;
	audio.level_shift_value = 5;
	audio.downmix_inhibit = true;
	Bytes expected = {0x84, 0x01, 0x0a, 0xab, 0x11, 0x0d, 0x00, 0x00, 0xa8, 0, 0, 0, 0, 0};
	EXPECT_EQ(pack_into_large_buffer(&audio, hdmi_audio_infoframe_pack), expected);
}

TEST(HdmiInfoframe, AudioChannelFieldIsOneLessThanTheCount)
{
	const struct {
		uint8_t channels, field;
	} cases[] = {{0, 0}, {1, 0}, {2, 1}, {6, 5}, {8, 7}};
	for (const auto &c : cases) {
		struct hdmi_audio_infoframe audio;
		hdmi_audio_infoframe_init(&audio);
		audio.channels = c.channels;
		Bytes bytes = pack_into_large_buffer(&audio, hdmi_audio_infoframe_pack);
		ASSERT_EQ(bytes.size(), 14u);
		EXPECT_EQ(bytes[4] & 0x7, c.field) << int(c.channels) << " channels";
		EXPECT_EQ(byte_sum(bytes), 0u);
	}
}

TEST(HdmiInfoframe, VendorFramesCarryAVideoCodeOrA3dStructure)
{
	struct Case {
		const char *what;
		uint8_t vic;
		hdmi_3d_structure s3d;
		uint32_t ext;
		Bytes expected;
	};
	const Case cases[] = {
		{"extended resolution", 1, HDMI_3D_STRUCTURE_INVALID, 0,
		 {0x81, 0x01, 0x05, 0x49, 0x03, 0x0c, 0x00, 0x20, 0x01}},
		{"frame packing", 0, HDMI_3D_STRUCTURE_FRAME_PACKING, 0,
		 {0x81, 0x01, 0x05, 0x2a, 0x03, 0x0c, 0x00, 0x40, 0x00}},
		{"side by side (half) with its detail", 0, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF, 1,
		 {0x81, 0x01, 0x06, 0x99, 0x03, 0x0c, 0x00, 0x40, 0x80, 0x10}},
	};
	for (const Case &c : cases) {
		struct hdmi_vendor_infoframe vendor;
		hdmi_vendor_infoframe_init(&vendor);
		vendor.vic = c.vic;
		vendor.s3d_struct = c.s3d;
		vendor.s3d_ext_data = c.ext;
		EXPECT_EQ(pack_into_large_buffer(&vendor, hdmi_vendor_infoframe_pack), c.expected) << c.what;
	}
}

TEST(HdmiInfoframe, VendorFrameNeedsExactlyOneFormat)
{
	uint8_t buffer[32];
	struct hdmi_vendor_infoframe vendor;
	hdmi_vendor_infoframe_init(&vendor);
	EXPECT_EQ(hdmi_vendor_infoframe_pack(&vendor, buffer, sizeof(buffer)), -EINVAL);
	vendor.vic = 3;
	vendor.s3d_struct = HDMI_3D_STRUCTURE_TOP_AND_BOTTOM;
	EXPECT_EQ(hdmi_vendor_infoframe_pack(&vendor, buffer, sizeof(buffer)), -EINVAL);
}

TEST(HdmiInfoframe, ShortBufferIsRefusedAndLeftUntouched)
{
	struct hdmi_avi_infoframe avi;
	hdmi_avi_infoframe_init(&avi);
	struct hdmi_spd_infoframe spd;
	hdmi_spd_infoframe_init(&spd, "a", "b");
	struct hdmi_audio_infoframe audio;
	hdmi_audio_infoframe_init(&audio);
	struct hdmi_vendor_infoframe vendor;
	hdmi_vendor_infoframe_init(&vendor);
	vendor.s3d_struct = HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;

	uint8_t buffer[32];
	const struct {
		const char *what;
		size_t needed;
		std::function<ssize_t(size_t)> pack;
	} cases[] = {
		{"avi", 17, [&](size_t n) { return hdmi_avi_infoframe_pack(&avi, buffer, n); }},
		{"spd", 29, [&](size_t n) { return hdmi_spd_infoframe_pack(&spd, buffer, n); }},
		{"audio", 14, [&](size_t n) { return hdmi_audio_infoframe_pack(&audio, buffer, n); }},
		{"vendor", 10, [&](size_t n) { return hdmi_vendor_infoframe_pack(&vendor, buffer, n); }},
	};
	for (const auto &c : cases) {
		memset(buffer, 0xee, sizeof(buffer));
		EXPECT_EQ(c.pack(c.needed - 1), -ENOSPC) << c.what;
		for (uint8_t b : buffer)
			ASSERT_EQ(b, 0xee) << c.what << ": a refused pack wrote";
		EXPECT_EQ(c.pack(c.needed), static_cast<ssize_t>(c.needed)) << c.what;
		EXPECT_EQ(byte_sum(Bytes(buffer, buffer + c.needed)), 0u) << c.what;
	}
}

// A length lowered below the kind's payload size does not let a buffer
// sized for it take the payload, which is written at fixed places.
TEST(HdmiInfoframe, LoweredLengthStillNeedsRoomForThePayload)
{
	struct hdmi_avi_infoframe avi;
	hdmi_avi_infoframe_init(&avi);
	avi.length = 1;
	struct hdmi_spd_infoframe spd;
	hdmi_spd_infoframe_init(&spd, "vendor", "product");
	spd.length = 2;
	struct hdmi_audio_infoframe audio;
	hdmi_audio_infoframe_init(&audio);
	audio.length = 0;

	uint8_t buffer[64];
	const struct {
		const char *what;
		size_t lowered; // header plus the lowered length
		size_t written; // header plus the kind's payload
		std::function<ssize_t(size_t)> pack;
	} cases[] = {
		{"avi", 5, 17, [&](size_t n) { return hdmi_avi_infoframe_pack(&avi, buffer, n); }},
		{"spd", 6, 29, [&](size_t n) { return hdmi_spd_infoframe_pack(&spd, buffer, n); }},
		{"audio", 4, 14, [&](size_t n) { return hdmi_audio_infoframe_pack(&audio, buffer, n); }},
	};
	for (const auto &c : cases) {
		for (size_t n : {c.lowered, c.written - 1}) {
			memset(buffer, 0xee, sizeof(buffer));
			EXPECT_EQ(c.pack(n), -ENOSPC) << c.what << " into " << n;
			for (uint8_t b : buffer)
				ASSERT_EQ(b, 0xee) << c.what << ": a refused pack wrote";
		}
		// Room for every byte written: the frame of the recorded length.
		EXPECT_EQ(c.pack(c.written), static_cast<ssize_t>(c.lowered)) << c.what;
	}
}

TEST(HdmiInfoframe, DispatcherPacksByTypeAndRefusesOthers)
{
	uint8_t buffer[32];
	union hdmi_infoframe frame;

	hdmi_avi_infoframe_init(&frame.avi);
	EXPECT_EQ(hdmi_infoframe_pack(&frame, buffer, sizeof(buffer)), 17);
	hdmi_spd_infoframe_init(&frame.spd, "v", "p");
	EXPECT_EQ(hdmi_infoframe_pack(&frame, buffer, sizeof(buffer)), 29);
	hdmi_audio_infoframe_init(&frame.audio);
	EXPECT_EQ(hdmi_infoframe_pack(&frame, buffer, sizeof(buffer)), 14);

	hdmi_vendor_infoframe_init(&frame.vendor);
	frame.vendor.vic = 1;
	EXPECT_EQ(hdmi_infoframe_pack(&frame, buffer, sizeof(buffer)), 9);
	// Another vendor's identifier is not packed.
	frame.vendor.oui = 0x00d046;
	EXPECT_EQ(hdmi_infoframe_pack(&frame, buffer, sizeof(buffer)), -EINVAL);

	frame.any.type = static_cast<hdmi_infoframe_type>(0x80);
	EXPECT_EQ(hdmi_infoframe_pack(&frame, buffer, sizeof(buffer)), -EINVAL);
}

} // namespace
