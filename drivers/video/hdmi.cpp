// HDMI infoframes: initialising the four kinds with their fixed type,
// version and length, and packing them into the bytes the link sends.
//
// Every packer checks the caller's buffer first and writes nothing when it
// is too small; otherwise the whole buffer is cleared, the header and
// payload written, and the checksum set last over the finished frame
// (pack_frame).
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hdmi.h>
#include <varno/string.h>

namespace {

// The checksum byte makes header and payload sum to 0 modulo 256.
u8 infoframe_checksum(const u8 *frame, size_t size)
{
	u8 sum = 0;
	for (size_t i = 0; i < size; i++)
		sum = static_cast<u8>(sum + frame[i]);
	return static_cast<u8>(256 - sum);
}

// The common part of every packer: refuses a short buffer (-ENOSPC,
// nothing written), clears it, writes the header, lets `payload` fill the
// payload bytes (pb[n] is PBn, up to PB`payload_size`) and sets the
// checksum over the frame of the recorded length. Returns that frame's
// size. The buffer must hold every byte written, so a length lowered
// below the kind's payload size does not let the payload run past it.
template <typename Payload>
ssize_t pack_frame(u8 type, u8 version, u8 length, size_t payload_size, void *buffer, size_t size,
		   Payload payload)
{
	const size_t total = hdmi_frame_bytes::header + static_cast<size_t>(length);
	const size_t written = hdmi_frame_bytes::header + payload_size;
	if (size < total || size < written)
		return -ENOSPC;
	memset(buffer, 0, size);
	u8 *ptr = static_cast<u8 *>(buffer);
	ptr[0] = type;
	ptr[1] = version;
	ptr[2] = length;
	payload(ptr + hdmi_frame_bytes::header - 1);
	ptr[3] = infoframe_checksum(ptr, total);
	return static_cast<ssize_t>(total);
}

// A field of `bits` bits placed at bit `shift` of a payload byte.
constexpr u8 field(unsigned int value, unsigned int bits, unsigned int shift)
{
	return static_cast<u8>((value & ((1u << bits) - 1)) << shift);
}

// Writes the name into a fixed field: at most `count` characters, padded
// with zeros, not terminated when full.
void copy_name(char *dest, const char *src, size_t count)
{
	memset(dest, 0, count);
	if (src)
		memcpy(dest, src, strnlen(src, count));
}

// Clears a record and sets its fixed header.
template <typename Frame>
void init_frame(Frame *frame, enum hdmi_infoframe_type type, u8 version, u8 length)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = type;
	frame->version = version;
	frame->length = length;
}

} // namespace

extern "C" {

int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame)
{
	init_frame(frame, HDMI_INFOFRAME_TYPE_AVI, 2, hdmi_frame_bytes::avi);
	return 0;
}
EXPORT_SYMBOL(hdmi_avi_infoframe_init);

ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buffer, size_t size)
{
	return pack_frame(static_cast<u8>(frame->type), frame->version, frame->length, hdmi_frame_bytes::avi,
			  buffer, size, [&](u8 *pb) {
		pb[1] = field(frame->colorspace, 2, 5);
		// Bit 4: an active format is present.
		if (frame->active_aspect & 0xf)
			pb[1] |= 1u << 4;
		// Bit 3: vertical bars are present; bit 2: horizontal bars.
		if (frame->top_bar || frame->bottom_bar)
			pb[1] |= 1u << 3;
		if (frame->left_bar || frame->right_bar)
			pb[1] |= 1u << 2;
		pb[1] |= field(frame->scan_mode, 2, 0);

		pb[2] = static_cast<u8>(field(frame->colorimetry, 2, 6) | field(frame->picture_aspect, 2, 4) |
					field(frame->active_aspect, 4, 0));

		pb[3] = static_cast<u8>((frame->itc ? 1u << 7 : 0u) | field(frame->extended_colorimetry, 3, 4) |
					field(frame->quantization_range, 2, 2) | field(frame->nups, 2, 0));

		pb[4] = field(frame->video_code, 7, 0);

		pb[5] = static_cast<u8>(field(frame->ycc_quantization_range, 2, 6) | field(frame->content_type, 2, 4) |
					field(frame->pixel_repeat, 4, 0));

		const u16 bars[] = {frame->top_bar, frame->bottom_bar, frame->left_bar, frame->right_bar};
		for (unsigned int i = 0; i < 4; i++) {
			pb[6 + 2 * i] = static_cast<u8>(bars[i] & 0xff);
			pb[7 + 2 * i] = static_cast<u8>(bars[i] >> 8);
		}
	});
}
EXPORT_SYMBOL(hdmi_avi_infoframe_pack);

int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor, const char *product)
{
	init_frame(frame, HDMI_INFOFRAME_TYPE_SPD, 1, hdmi_frame_bytes::spd);
	copy_name(frame->vendor, vendor, sizeof(frame->vendor));
	copy_name(frame->product, product, sizeof(frame->product));
	return 0;
}
EXPORT_SYMBOL(hdmi_spd_infoframe_init);

ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buffer, size_t size)
{
	return pack_frame(static_cast<u8>(frame->type), frame->version, frame->length, hdmi_frame_bytes::spd,
			  buffer, size, [&](u8 *pb) {
		memcpy(&pb[1], frame->vendor, sizeof(frame->vendor));
		memcpy(&pb[9], frame->product, sizeof(frame->product));
		pb[25] = static_cast<u8>(frame->sdi);
	});
}
EXPORT_SYMBOL(hdmi_spd_infoframe_pack);

int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame)
{
	init_frame(frame, HDMI_INFOFRAME_TYPE_AUDIO, 1, hdmi_frame_bytes::audio);
	return 0;
}
EXPORT_SYMBOL(hdmi_audio_infoframe_init);

ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buffer, size_t size)
{
	return pack_frame(static_cast<u8>(frame->type), frame->version, frame->length, hdmi_frame_bytes::audio,
			  buffer, size, [&](u8 *pb) {
		// The channel count is sent as one less than the number of channels.
		unsigned int channel_field = frame->channels >= 2 ? frame->channels - 1u : 0u;
		pb[1] = static_cast<u8>(field(frame->coding_type, 4, 4) | field(channel_field, 3, 0));
		pb[2] = static_cast<u8>(field(frame->sample_frequency, 3, 2) | field(frame->sample_size, 2, 0));
		pb[3] = field(frame->coding_type_ext, 5, 0);
		pb[4] = frame->channel_allocation;
		pb[5] = static_cast<u8>((frame->downmix_inhibit ? 1u << 7 : 0u) | field(frame->level_shift_value, 4, 3));
		// PB6 to PB10 stay zero.
	});
}
EXPORT_SYMBOL(hdmi_audio_infoframe_pack);

int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame)
{
	// The length depends on what the frame carries: set when packed.
	init_frame(frame, HDMI_INFOFRAME_TYPE_VENDOR, 1, 0);
	frame->oui = hdmi_ieee_identifier;
	frame->s3d_struct = HDMI_3D_STRUCTURE_INVALID;
	return 0;
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_init);

ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buffer, size_t size)
{
	bool has_vic = frame->vic != 0;
	bool has_3d = frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID;
	// Exactly one of the two formats is described.
	if (has_vic == has_3d)
		return -EINVAL;
	// Structures from side-by-side (half) on carry a sixth byte of detail.
	bool has_ext = has_3d && frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;
	u8 length = has_ext ? 6 : 5;

	return pack_frame(static_cast<u8>(frame->type), frame->version, length, length, buffer, size, [&](u8 *pb) {
		// The HDMI identifier, low byte first.
		pb[1] = static_cast<u8>(hdmi_ieee_identifier & 0xff);
		pb[2] = static_cast<u8>((hdmi_ieee_identifier >> 8) & 0xff);
		pb[3] = static_cast<u8>((hdmi_ieee_identifier >> 16) & 0xff);
		if (has_vic) {
			pb[4] = 0x20; // extended resolution format
			pb[5] = frame->vic;
		} else {
			pb[4] = 0x40; // 3D format
			pb[5] = field(static_cast<unsigned int>(frame->s3d_struct), 4, 4);
			if (has_ext)
				pb[6] = field(frame->s3d_ext_data, 4, 4);
		}
	});
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_pack);

ssize_t hdmi_infoframe_pack(union hdmi_infoframe *frame, void *buffer, size_t size)
{
	switch (frame->any.type) {
	case HDMI_INFOFRAME_TYPE_VENDOR:
		// Only the HDMI vendor-specific frame is known here.
		if (frame->vendor.oui != hdmi_ieee_identifier)
			return -EINVAL;
		return hdmi_vendor_infoframe_pack(&frame->vendor, buffer, size);
	case HDMI_INFOFRAME_TYPE_AVI:
		return hdmi_avi_infoframe_pack(&frame->avi, buffer, size);
	case HDMI_INFOFRAME_TYPE_SPD:
		return hdmi_spd_infoframe_pack(&frame->spd, buffer, size);
	case HDMI_INFOFRAME_TYPE_AUDIO:
		return hdmi_audio_infoframe_pack(&frame->audio, buffer, size);
	}
	WARN(1, "Bad infoframe type %d\n", static_cast<int>(frame->any.type));
	return -EINVAL;
}
EXPORT_SYMBOL(hdmi_infoframe_pack);

} // extern "C"
