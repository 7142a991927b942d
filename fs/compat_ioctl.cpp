// ioctl for 32-bit programs: commands whose argument means the same in
// both ABIs go to the native dispatcher (the table of compatible commands
// decides which), the file's own 32-bit operation answers what it knows,
// and the commands whose records hold longs or pointers are translated
// here into the native layout, run natively and translated back.
//
// Native records that hold pointers are built in scratch space below the
// caller's user stack, so every pointer in them is still checked as a user
// pointer. Only records without pointers are read into kernel memory with
// the address limit widened for the native call.
#include <asm/syscall.h>
#include <varno/compat.h>
#include <varno/compat_ioctl.h>
#include <varno/errno.h>
#include <varno/fiemap.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/sched.h>
#include <varno/sort.h>
#include <varno/uaccess.h>
#include <generated/security_hooks.h>
#include <uapi/varno/fiemap.h>
#include <uapi/varno/ioctls.h>
#include <uapi/varno/sg.h>
#include <uapi/varno/serial.h>
#include <uapi/varno/stat.h>

#include "compat_ioctl_rules.h"

using compat_ioctl_rules::xform;

// The transformed commands, sorted at start-up and read-only afterwards.
static constinit u32 ioctl_pointer[compat_ioctl_rules::table_size];

extern "C" int init_sys32_ioctl_cmp(const void *p, const void *q)
{
	return compat_ioctl_rules::compare(*static_cast<const u32 *>(p), *static_cast<const u32 *>(q));
}

static int __init init_sys32_ioctl(void)
{
	for (size_t i = 0; i < compat_ioctl_rules::table_size; i++)
		ioctl_pointer[i] = xform(compat_ioctl_rules::compatible_commands[i]);
	sort(ioctl_pointer, compat_ioctl_rules::table_size, sizeof(ioctl_pointer[0]), init_sys32_ioctl_cmp, nullptr);
	return 0;
}
device_initcall(init_sys32_ioctl);

extern "C" bool compat_ioctl_check_table(unsigned int xcmd)
{
	return compat_ioctl_rules::table_holds(ioctl_pointer, compat_ioctl_rules::table_size, xcmd);
}

namespace {

// A 32-bit user pointer, zero-extended.
void __user *widen(u32 p)
{
	return reinterpret_cast<void __user *>(static_cast<unsigned long>(p));
}

template <typename T>
T __user *at(void __user *base, size_t offset)
{
	return reinterpret_cast<T __user *>(static_cast<char __user *>(base) + offset);
}

template <typename T>
const T __user *at(const void __user *base, size_t offset)
{
	return reinterpret_cast<const T __user *>(static_cast<const char __user *>(base) + offset);
}

// Moves one field of type T between two user records; false on a fault.
template <typename T>
bool move(void __user *to, size_t to_off, const void __user *from, size_t from_off)
{
	T v;
	return !get_user(v, at<T>(from, from_off)) && !put_user(v, at<T>(to, to_off));
}

// Reads a 32-bit pointer field and stores it widened in a native record.
bool move_pointer(void __user *to, size_t to_off, const void __user *from, size_t from_off)
{
	u32 p;
	if (get_user(p, at<u32>(from, from_off)))
		return false;
	const u64 wide = p;
	return !put_user(wide, at<u64>(to, to_off));
}

// Runs a native command whose result is a kernel long, with the address
// limit widened for that call only.
long native_long(unsigned int fd, unsigned int cmd, unsigned long *value)
{
	KernelAddrLimitGuard kernel_ds;
	return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(value));
}

// ---- the 32-bit space reservation ----

constexpr unsigned int FS_IOC_RESVSP_32 = 0x402C5828;
constexpr unsigned int FS_IOC_RESVSP64_32 = 0x402C582A;

struct space_resv_32 {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_sysid;
	u32 l_pid;
	s32 l_pad[4];
} __attribute__((packed));
static_assert(sizeof(space_resv_32) == 44);
static_assert(__builtin_offsetof(space_resv_32, l_start) == 4 && __builtin_offsetof(space_resv_32, l_len) == 12);
static_assert(__builtin_offsetof(space_resv_32, l_sysid) == 20 && __builtin_offsetof(space_resv_32, l_pad) == 28);

// ---- the translated records ----

struct ppp_idle32 {
	s32 xmit_idle;
	s32 recv_idle;
};
static_assert(sizeof(ppp_idle32) == 8);

struct ppp_option_data32 {
	u32 ptr;
	u32 length;
	s32 transmit;
};
static_assert(sizeof(ppp_option_data32) == 12);

struct sock_fprog32 {
	u16 len;
	u16 pad;
	u32 filter;
};
static_assert(sizeof(sock_fprog32) == 8 && __builtin_offsetof(sock_fprog32, filter) == 4);

struct compat_sg_req_info {
	u8 req_state;
	u8 orphan;
	u8 sg_io_owned;
	u8 problem;
	s32 pack_id;
	u32 usr_ptr;
	u32 duration;
	s32 unused;
};
static_assert(sizeof(compat_sg_req_info) == 20);

// The native request-table entry: the pointer widens it to 24 bytes.
struct sg_req_info {
	u8 req_state;
	u8 orphan;
	u8 sg_io_owned;
	u8 problem;
	s32 pack_id;
	u64 usr_ptr;
	u32 duration;
	s32 unused;
};
static_assert(sizeof(sg_req_info) == 24 && __builtin_offsetof(sg_req_info, duration) == 16);
constexpr unsigned int SG_MAX_QUEUE = 16;

struct serial_struct32 {
	s32 type;
	s32 line;
	u32 port;
	s32 irq;
	s32 flags;
	s32 xmit_fifo_size;
	s32 custom_divisor;
	s32 baud_base;
	u16 close_delay;
	char io_type;
	char reserved_char;
	s32 hub6;
	u16 closing_wait;
	u16 closing_wait2;
	u32 iomem_base;
	u16 iomem_reg_shift;
	u32 port_high;
	s32 reserved;
};
static_assert(sizeof(serial_struct32) == 60);
static_assert(__builtin_offsetof(serial_struct32, close_delay) == 32 && __builtin_offsetof(serial_struct32, hub6) == 36);
static_assert(__builtin_offsetof(serial_struct32, iomem_base) == 44 &&
	      __builtin_offsetof(serial_struct32, iomem_reg_shift) == 48 &&
	      __builtin_offsetof(serial_struct32, port_high) == 52);

struct i2c_msg32 {
	u16 addr;
	u16 flags;
	u16 len;
	u16 pad;
	u32 buf;
};
static_assert(sizeof(i2c_msg32) == 12 && __builtin_offsetof(i2c_msg32, buf) == 8);

struct i2c_msg {
	u16 addr;
	u16 flags;
	u16 len;
	u64 buf;
};
static_assert(sizeof(i2c_msg) == 16 && __builtin_offsetof(i2c_msg, buf) == 8);

struct i2c_rdwr_ioctl_data32 {
	u32 msgs;
	u32 nmsgs;
};
static_assert(sizeof(i2c_rdwr_ioctl_data32) == 8);

struct i2c_rdwr_ioctl_data {
	u64 msgs;
	u32 nmsgs;
};
static_assert(sizeof(i2c_rdwr_ioctl_data) == 16);
constexpr u32 I2C_RDRW_IOCTL_MAX_MSGS = 42;

struct i2c_smbus_ioctl_data32 {
	u8 read_write;
	u8 command;
	u32 size;
	u32 data;
};
static_assert(sizeof(i2c_smbus_ioctl_data32) == 12 && __builtin_offsetof(i2c_smbus_ioctl_data32, size) == 4);

struct i2c_smbus_ioctl_data {
	u8 read_write;
	u8 command;
	u32 size;
	u64 data;
};
static_assert(sizeof(i2c_smbus_ioctl_data) == 16 && __builtin_offsetof(i2c_smbus_ioctl_data, data) == 8);

struct compat_video_event {
	s32 type;
	s32 timestamp;
	u32 u[3];
};
static_assert(sizeof(compat_video_event) == 20);

// The native event: a long time stamp and a 16-byte union.
struct video_event {
	s32 type;
	s64 timestamp;
	u32 u[4];
};
static_assert(sizeof(video_event) == 32 && __builtin_offsetof(video_event, u) == 16);

// Commands by number: the 32-bit forms and their native twins.
constexpr unsigned int PPPIOCGIDLE_32 = 0x8008743F, PPPIOCGIDLE = 0x8010743F;
constexpr unsigned int PPPIOCSCOMPRESS_32 = 0x400C744D, PPPIOCSCOMPRESS = 0x4010744D;
constexpr unsigned int PPPIOCSPASS_32 = 0x40087447, PPPIOCSPASS = 0x40107447;
constexpr unsigned int PPPIOCSACTIVE_32 = 0x40087446, PPPIOCSACTIVE = 0x40107446;
constexpr unsigned int SG_GET_REQUEST_TABLE = 0x2286;
constexpr unsigned int MTIOCGET_32 = 0x801C6D02, MTIOCGET = 0x80306D02;
constexpr unsigned int MTIOCPOS_32 = 0x80046D03, MTIOCPOS = 0x80086D03;
constexpr unsigned int I2C_FUNCS = 0x705, I2C_RDWR = 0x707, I2C_SMBUS = 0x720;
constexpr unsigned int RTC_IRQP_READ_32 = 0x8004700B, RTC_IRQP_READ = 0x8008700B;
constexpr unsigned int RTC_EPOCH_READ_32 = 0x8004700D, RTC_EPOCH_READ = 0x8008700D;
constexpr unsigned int RTC_IRQP_SET_32 = 0x4004700C, RTC_IRQP_SET = 0x4008700C;
constexpr unsigned int RTC_EPOCH_SET_32 = 0x4004700E, RTC_EPOCH_SET = 0x4008700E;
constexpr unsigned int VIDEO_GET_EVENT_32 = 0x80206F1C, VIDEO_STILLPICTURE_32 = 0x40106F1E;
constexpr unsigned int VIDEO_SET_SPU_PALETTE_32 = 0x40106F33;

// Integer-argument commands that pass through unchanged.
constexpr unsigned int integer_commands[] = {
	0x5425, 0x545C, 0x540E,				// terminal
	0x922, 0x928, 0x929, 0x4004092B,		// RAID disk management
	0x4B4E, 0x4B2F, 0x4B30, 0x4B3A, 0x4B45, 0x4B63, 0x4B65, 0x4B32, // console and keyboard
	0xAB00, 0xAB01, 0xAB02, 0xAB07,			// network block device
};

} // namespace

extern "C" long compat_ioctl_preallocate(struct file *file, unsigned int, u32 arg)
{
	const void __user *p32 = widen(arg);
	void __user *p = compat_alloc_user_space(sizeof(struct space_resv));
	if (!p)
		return -EFAULT;
	using R32 = space_resv_32;
	using R = struct space_resv;
	if (!move<s16>(p, offsetof(R, l_type), p32, offsetof(R32, l_type)) ||
	    !move<s16>(p, offsetof(R, l_whence), p32, offsetof(R32, l_whence)) ||
	    !move<s64>(p, offsetof(R, l_start), p32, offsetof(R32, l_start)) ||
	    !move<s64>(p, offsetof(R, l_len), p32, offsetof(R32, l_len)) ||
	    !move<s32>(p, offsetof(R, l_sysid), p32, offsetof(R32, l_sysid)) ||
	    !move<u32>(p, offsetof(R, l_pid), p32, offsetof(R32, l_pid)))
		return -EFAULT;
	if (copy_in_user(at<char>(p, offsetof(R, l_pad)), at<char>(p32, offsetof(R32, l_pad)), sizeof(R32::l_pad)))
		return -EFAULT;
	return ioctl_preallocate(file, p);
}

extern "C" long ppp_gidle(unsigned int fd, unsigned int, u32 arg)
{
	unsigned long idle[2];
	long err;
	{
		KernelAddrLimitGuard kernel_ds;
		err = sys_ioctl(fd, PPPIOCGIDLE, reinterpret_cast<unsigned long>(idle));
	}
	if (err)
		return err;
	auto __user *out = static_cast<ppp_idle32 __user *>(widen(arg));
	const ppp_idle32 idle32 = {static_cast<s32>(idle[0]), static_cast<s32>(idle[1])};
	return copy_to_user(out, &idle32, sizeof(idle32)) ? -EFAULT : 0;
}

extern "C" long ppp_scompress(unsigned int fd, unsigned int, u32 arg)
{
	const void __user *p32 = widen(arg);
	void __user *p = compat_alloc_user_space(16);
	if (!p)
		return -EFAULT;
	if (!move_pointer(p, 0, p32, offsetof(ppp_option_data32, ptr)) ||
	    !move<u32>(p, 8, p32, offsetof(ppp_option_data32, length)) ||
	    !move<s32>(p, 12, p32, offsetof(ppp_option_data32, transmit)))
		return -EFAULT;
	return sys_ioctl(fd, PPPIOCSCOMPRESS, reinterpret_cast<unsigned long>(p));
}

extern "C" long ppp_sock_fprog_ioctl_trans(unsigned int fd, unsigned int cmd, u32 arg)
{
	const void __user *p32 = widen(arg);
	void __user *p = compat_alloc_user_space(16);
	if (!p)
		return -EFAULT;
	if (!move<u16>(p, 0, p32, offsetof(sock_fprog32, len)) ||
	    !move_pointer(p, 8, p32, offsetof(sock_fprog32, filter)))
		return -EFAULT;
	const unsigned int native = cmd == PPPIOCSPASS_32 ? PPPIOCSPASS : PPPIOCSACTIVE;
	return sys_ioctl(fd, native, reinterpret_cast<unsigned long>(p));
}

extern "C" long sg_ioctl_trans(unsigned int fd, unsigned int cmd, u32 arg)
{
	const void __user *p32 = widen(arg);
	s32 interface_id;
	if (get_user(interface_id, at<s32>(p32, offsetof(sg_io_hdr32, interface_id))))
		return -EFAULT;
	// Not a version-3 request: the driver refuses it as it stands.
	if (interface_id != 'S')
		return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p32));
	u16 iovec_count;
	if (get_user(iovec_count, at<u16>(p32, offsetof(sg_io_hdr32, iovec_count))))
		return -EFAULT;
	const unsigned long need = sizeof(struct sg_io_hdr) + iovec_count * sizeof(struct sg_iovec);
	void __user *p = compat_alloc_user_space(need);
	if (!p)
		return -EINVAL;
	using H32 = sg_io_hdr32;
	using H = struct sg_io_hdr;
	// interface_id up to dxfer_len has the same layout in both.
	if (copy_in_user(p, p32, 16))
		return -EFAULT;
	if (iovec_count) {
		u32 iov32;
		if (get_user(iov32, at<u32>(p32, offsetof(H32, dxferp))))
			return -EFAULT;
		void __user *iov = at<char>(p, sizeof(H));
		for (unsigned int i = 0; i < iovec_count; i++) {
			const void __user *e32 = at<char>(widen(iov32), i * sizeof(sg_iovec32));
			void __user *e = at<char>(iov, i * sizeof(struct sg_iovec));
			if (!move_pointer(e, 0, e32, 0) || !move<u32>(e, 8, e32, 4))
				return -EFAULT;
		}
		const u64 wide = reinterpret_cast<unsigned long>(iov);
		if (put_user(wide, at<u64>(p, offsetof(H, dxferp))))
			return -EFAULT;
	} else if (!move_pointer(p, offsetof(H, dxferp), p32, offsetof(H32, dxferp))) {
		return -EFAULT;
	}
	if (!move_pointer(p, offsetof(H, cmdp), p32, offsetof(H32, cmdp)) ||
	    !move_pointer(p, offsetof(H, sbp), p32, offsetof(H32, sbp)) ||
	    !move<u32>(p, offsetof(H, timeout), p32, offsetof(H32, timeout)) ||
	    !move<u32>(p, offsetof(H, flags), p32, offsetof(H32, flags)) ||
	    !move<s32>(p, offsetof(H, pack_id), p32, offsetof(H32, pack_id)) ||
	    !move_pointer(p, offsetof(H, usr_ptr), p32, offsetof(H32, usr_ptr)))
		return -EFAULT;
	const long err = sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p));
	if (err < 0)
		return err;
	void __user *out = widen(arg);
	if (!move<s32>(out, offsetof(H32, pack_id), p, offsetof(H, pack_id)) ||
	    !move<u32>(out, offsetof(H32, usr_ptr), p, offsetof(H, usr_ptr)) ||
	    copy_in_user(at<char>(out, offsetof(H32, status)), at<char>(p, offsetof(H, status)), 20))
		return -EFAULT;
	return err;
}

extern "C" long sg_grt_trans(unsigned int fd, unsigned int cmd, u32 arg)
{
	void __user *p = compat_alloc_user_space(SG_MAX_QUEUE * sizeof(sg_req_info));
	if (!p)
		return -EFAULT;
	const long err = sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p));
	if (err < 0)
		return err;
	auto __user *out = static_cast<compat_sg_req_info __user *>(widen(arg));
	for (unsigned int i = 0; i < SG_MAX_QUEUE; i++) {
		sg_req_info e;
		if (copy_from_user(&e, at<sg_req_info>(p, i * sizeof(e)), sizeof(e)))
			return -EFAULT;
		const compat_sg_req_info e32 = {e.req_state, e.orphan, e.sg_io_owned, e.problem, e.pack_id,
						static_cast<u32>(e.usr_ptr), e.duration, e.unused};
		if (copy_to_user(&out[i], &e32, sizeof(e32)))
			return -EFAULT;
	}
	return err;
}

extern "C" long mt_ioctl_trans(unsigned int fd, unsigned int cmd, u32 arg)
{
	unsigned long values[7];
	const bool status = cmd == MTIOCGET_32;
	const long err = native_long(fd, status ? MTIOCGET : MTIOCPOS, values);
	if (err)
		return err;
	s32 out[7];
	const unsigned int n = status ? 7 : 1;
	for (unsigned int i = 0; i < n; i++)
		out[i] = static_cast<s32>(values[i]);
	return copy_to_user(widen(arg), out, n * sizeof(s32)) ? -EFAULT : 0;
}

extern "C" long serial_struct_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	auto __user *p32 = static_cast<serial_struct32 __user *>(widen(arg));
	struct serial_struct ss = {};
	constexpr size_t head = offsetof(serial_struct32, iomem_base);
	static_assert(head == 44 && offsetof(struct serial_struct, iomem_base) == 48);
	if (cmd == TIOCSSERIAL) {
		u32 base;
		if (copy_from_user(&ss, p32, head) || get_user(base, &p32->iomem_base) ||
		    get_user(ss.iomem_reg_shift, &p32->iomem_reg_shift) || get_user(ss.port_high, &p32->port_high))
			return -EFAULT;
		ss.iomem_base = reinterpret_cast<unsigned char *>(static_cast<unsigned long>(base));
		ss.iomap_base = 0;
	}
	long err;
	{
		KernelAddrLimitGuard kernel_ds;
		err = sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(&ss));
	}
	if (err || cmd != TIOCGSERIAL)
		return err;
	const unsigned long base = reinterpret_cast<unsigned long>(ss.iomem_base);
	const u32 base32 = base > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<u32>(base);
	if (copy_to_user(p32, &ss, head) || put_user(base32, &p32->iomem_base) ||
	    put_user(ss.iomem_reg_shift, &p32->iomem_reg_shift) || put_user(ss.port_high, &p32->port_high))
		return -EFAULT;
	return 0;
}

extern "C" long do_i2c_rdwr_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	i2c_rdwr_ioctl_data32 data32;
	if (copy_from_user(&data32, widen(arg), sizeof(data32)))
		return -EFAULT;
	if (data32.nmsgs > I2C_RDRW_IOCTL_MAX_MSGS)
		return -EINVAL;
	void __user *p = compat_alloc_user_space(sizeof(i2c_rdwr_ioctl_data) + data32.nmsgs * sizeof(i2c_msg));
	if (!p)
		return -EFAULT;
	void __user *msgs = at<char>(p, sizeof(i2c_rdwr_ioctl_data));
	const i2c_rdwr_ioctl_data data = {reinterpret_cast<unsigned long>(msgs), data32.nmsgs};
	if (copy_to_user(p, &data, sizeof(data)))
		return -EFAULT;
	for (u32 i = 0; i < data32.nmsgs; i++) {
		i2c_msg32 m32;
		if (copy_from_user(&m32, at<char>(widen(data32.msgs), i * sizeof(m32)), sizeof(m32)))
			return -EFAULT;
		const i2c_msg m = {m32.addr, m32.flags, m32.len, m32.buf};
		if (copy_to_user(at<char>(msgs, i * sizeof(m)), &m, sizeof(m)))
			return -EFAULT;
	}
	return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p));
}

extern "C" long do_i2c_smbus_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	i2c_smbus_ioctl_data32 data32;
	if (copy_from_user(&data32, widen(arg), sizeof(data32)))
		return -EFAULT;
	void __user *p = compat_alloc_user_space(sizeof(i2c_smbus_ioctl_data));
	if (!p)
		return -EFAULT;
	const i2c_smbus_ioctl_data data = {data32.read_write, data32.command, data32.size, data32.data};
	if (copy_to_user(p, &data, sizeof(data)))
		return -EFAULT;
	return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p));
}

extern "C" long rtc_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	switch (cmd) {
	case RTC_IRQP_READ_32:
	case RTC_EPOCH_READ_32: {
		unsigned long value;
		const long err = native_long(fd, cmd == RTC_IRQP_READ_32 ? RTC_IRQP_READ : RTC_EPOCH_READ, &value);
		if (err)
			return err;
		return put_user(static_cast<u32>(value), static_cast<u32 __user *>(widen(arg)));
	}
	case RTC_IRQP_SET_32:
		return sys_ioctl(fd, RTC_IRQP_SET, arg);
	case RTC_EPOCH_SET_32:
		return sys_ioctl(fd, RTC_EPOCH_SET, arg);
	}
	return -ENOIOCTLCMD;
}

extern "C" long do_video_get_event(unsigned int fd, unsigned int cmd, u32 arg)
{
	void __user *p = compat_alloc_user_space(sizeof(video_event));
	if (!p)
		return -EFAULT;
	const long err = sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p));
	if (err)
		return err;
	video_event ev;
	if (copy_from_user(&ev, p, sizeof(ev)))
		return -EFAULT;
	const compat_video_event ev32 = {ev.type, static_cast<s32>(ev.timestamp), {ev.u[0], ev.u[1], ev.u[2]}};
	return copy_to_user(widen(arg), &ev32, sizeof(ev32)) ? -EFAULT : 0;
}

// The still picture and the palette: a 32-bit pair of one pointer and one
// int, widened to the native 16-byte pair in the order the record has.
static long widen_pointer_pair(unsigned int fd, unsigned int cmd, u32 arg, bool pointer_first)
{
	const void __user *p32 = widen(arg);
	void __user *p = compat_alloc_user_space(16);
	if (!p)
		return -EFAULT;
	const bool ok = pointer_first ? move_pointer(p, 0, p32, 0) && move<s32>(p, 8, p32, 4)
				      : move<s32>(p, 0, p32, 0) && move_pointer(p, 8, p32, 4);
	if (!ok)
		return -EFAULT;
	return sys_ioctl(fd, cmd, reinterpret_cast<unsigned long>(p));
}

extern "C" long do_video_stillpicture(unsigned int fd, unsigned int cmd, u32 arg)
{
	return widen_pointer_pair(fd, cmd, arg, true);
}

extern "C" long do_video_set_spu_palette(unsigned int fd, unsigned int cmd, u32 arg)
{
	return widen_pointer_pair(fd, cmd, arg, false);
}

extern "C" long do_ioctl_trans(unsigned int fd, unsigned int cmd, u32 arg, struct file *file)
{
	switch (cmd) {
	case PPPIOCGIDLE_32:
		return ppp_gidle(fd, cmd, arg);
	case PPPIOCSCOMPRESS_32:
		return ppp_scompress(fd, cmd, arg);
	case PPPIOCSPASS_32:
	case PPPIOCSACTIVE_32:
		return ppp_sock_fprog_ioctl_trans(fd, cmd, arg);
	case SG_IO:
		return sg_ioctl_trans(fd, cmd, arg);
	case SG_GET_REQUEST_TABLE:
		return sg_grt_trans(fd, cmd, arg);
	case MTIOCGET_32:
	case MTIOCPOS_32:
		return mt_ioctl_trans(fd, cmd, arg);
	case TIOCGSERIAL:
	case TIOCSSERIAL:
		return serial_struct_ioctl(fd, cmd, arg);
	case I2C_FUNCS: {
		unsigned long funcs;
		const long err = native_long(fd, cmd, &funcs);
		if (err)
			return err;
		return put_user(static_cast<u32>(funcs), static_cast<u32 __user *>(widen(arg)));
	}
	case I2C_RDWR:
		return do_i2c_rdwr_ioctl(fd, cmd, arg);
	case I2C_SMBUS:
		return do_i2c_smbus_ioctl(fd, cmd, arg);
	case RTC_IRQP_READ_32:
	case RTC_EPOCH_READ_32:
	case RTC_IRQP_SET_32:
	case RTC_EPOCH_SET_32:
		return rtc_ioctl(fd, cmd, arg);
	case VIDEO_GET_EVENT_32:
		return do_video_get_event(fd, cmd, arg);
	case VIDEO_STILLPICTURE_32:
		return do_video_stillpicture(fd, cmd, arg);
	case VIDEO_SET_SPU_PALETTE_32:
		return do_video_set_spu_palette(fd, cmd, arg);
	}
	for (const unsigned int c : integer_commands) {
		if (c == cmd)
			return do_vfs_ioctl(file, fd, cmd, arg);
	}
	return -ENOIOCTLCMD;
}

extern "C" long compat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg)
{
	FdGuard f(fd);
	if (!f)
		return -EBADF;
	struct file *file = f.file();
	if (const int err = security_file_ioctl(file, cmd, arg))
		return err;
	bool to_table = false;
	switch (cmd) {
	case FIOCLEX:
	case FIONCLEX:
	case FIONBIO:
	case FIOASYNC:
	case FIOQSIZE:
		to_table = true;
		break;
	case FS_IOC_RESVSP_32:
	case FS_IOC_RESVSP64_32:
		return compat_ioctl_preallocate(file, cmd, arg);
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		to_table = S_ISREG(file_inode(file)->i_mode);
		break;
	default:
		break;
	}
	if (!to_table) {
		if (file->f_op->compat_ioctl) {
			const long err = file->f_op->compat_ioctl(file, cmd, arg);
			if (err != -ENOIOCTLCMD)
				return err;
		}
		if (!file->f_op->unlocked_ioctl)
			return do_vfs_ioctl(file, fd, cmd, arg);
	}
	if (compat_ioctl_check_table(xform(cmd)))
		return do_vfs_ioctl(file, fd, cmd, arg);
	const long err = do_ioctl_trans(fd, cmd, arg, file);
	return err == -ENOIOCTLCMD ? -ENOTTY : err;
}
