// Message storage: the text copied into page-sized pieces, so that a
// large message needs no large contiguous allocation.
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/msg.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>

struct msg_msgseg {
	struct msg_msgseg *next;
};

namespace {
constexpr size_t PIECE = 4096;
constexpr size_t DATALEN_MSG = PIECE - sizeof(struct msg_msg);
constexpr size_t DATALEN_SEG = PIECE - sizeof(struct msg_msgseg);
static_assert(DATALEN_MSG == 4048 && DATALEN_SEG == 4088);

char *msg_text(struct msg_msg *msg) { return reinterpret_cast<char *>(msg + 1); }
char *seg_text(struct msg_msgseg *seg) { return reinterpret_cast<char *>(seg + 1); }

// Allocates the header and its segments for len bytes of text.
struct msg_msg *alloc_msg(size_t len)
{
	size_t first = min(len, DATALEN_MSG);
	auto *msg = static_cast<struct msg_msg *>(kmalloc(sizeof(struct msg_msg) + first, GFP_KERNEL));
	if (!msg)
		return nullptr;
	msg->next = nullptr;
	msg->security = nullptr;
	len -= first;
	struct msg_msgseg **pseg = &msg->next;
	while (len > 0) {
		size_t piece = min(len, DATALEN_SEG);
		auto *seg = static_cast<struct msg_msgseg *>(kmalloc(sizeof(struct msg_msgseg) + piece, GFP_KERNEL));
		if (!seg) {
			free_msg(msg);
			return nullptr;
		}
		seg->next = nullptr;
		*pseg = seg;
		pseg = &seg->next;
		len -= piece;
	}
	return msg;
}
} // namespace

extern "C" struct msg_msg *load_msg(const void __user *src, size_t len)
{
	struct msg_msg *msg = alloc_msg(len);
	if (!msg)
		return ERR_PTR<struct msg_msg>(-ENOMEM);
	auto *from = static_cast<const char __user *>(src);
	size_t piece = min(len, DATALEN_MSG);
	if (copy_from_user(msg_text(msg), from, piece)) {
		free_msg(msg);
		return ERR_PTR<struct msg_msg>(-EFAULT);
	}
	len -= piece;
	from += piece;
	for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
		piece = min(len, DATALEN_SEG);
		if (copy_from_user(seg_text(seg), from, piece)) {
			free_msg(msg);
			return ERR_PTR<struct msg_msg>(-EFAULT);
		}
		len -= piece;
		from += piece;
	}
	if (int err = security_msg_msg_alloc(msg)) {
		free_msg(msg);
		return ERR_PTR<struct msg_msg>(err);
	}
	return msg;
}

extern "C" int store_msg(void __user *dest, struct msg_msg *msg, size_t len)
{
	auto *to = static_cast<char __user *>(dest);
	size_t piece = min(len, DATALEN_MSG);
	if (copy_to_user(to, msg_text(msg), piece))
		return -1;
	len -= piece;
	to += piece;
	for (struct msg_msgseg *seg = msg->next; seg && len > 0; seg = seg->next) {
		piece = min(len, DATALEN_SEG);
		if (copy_to_user(to, seg_text(seg), piece))
			return -1;
		len -= piece;
		to += piece;
	}
	return 0;
}

extern "C" struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst)
{
	if (src->m_ts > dst->m_ts)
		return ERR_PTR<struct msg_msg>(-EINVAL);
	size_t len = src->m_ts;
	size_t piece = min(len, DATALEN_MSG);
	memcpy(msg_text(dst), msg_text(src), piece);
	len -= piece;
	struct msg_msgseg *dseg = dst->next;
	for (struct msg_msgseg *sseg = src->next; sseg && len > 0; sseg = sseg->next, dseg = dseg->next) {
		piece = min(len, DATALEN_SEG);
		memcpy(seg_text(dseg), seg_text(sseg), piece);
		len -= piece;
	}
	dst->m_type = src->m_type;
	dst->m_ts = src->m_ts;
	return dst;
}

extern "C" void free_msg(struct msg_msg *msg)
{
	security_msg_msg_free(msg);
	struct msg_msgseg *seg = msg->next;
	kfree(msg);
	while (seg) {
		struct msg_msgseg *next = seg->next;
		kfree(seg);
		seg = next;
	}
}
