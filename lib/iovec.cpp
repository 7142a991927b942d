// Copies between kernel buffers and user I/O vectors. Each walk takes what
// it can from each entry in order and stops at the first failed user copy.
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

size_t take(size_t want, size_t have)
{
	return want < have ? want : have;
}

// One entry's piece, ToUser from kdata into the user buffer: 0 or -EFAULT.
template <bool ToUser>
int copy_piece(void __user *user, unsigned char *kdata, size_t n)
{
	const unsigned long left = ToUser ? copy_to_user(user, kdata, n) : copy_from_user(kdata, user, n);
	return left ? -EFAULT : 0;
}

// Copies len bytes through the vector and uses up what it copied: each
// entry's base and length move past its share.
template <bool ToUser>
int copy_consuming(struct iovec *iov, unsigned char *kdata, int len)
{
	for (; len > 0; iov++) {
		if (!iov->iov_len)
			continue;
		const size_t n = take(static_cast<size_t>(len), iov->iov_len);
		if (int err = copy_piece<ToUser>(iov->iov_base, kdata, n))
			return err;
		len -= static_cast<int>(n);
		kdata += n;
		iov->iov_base = static_cast<char __user *>(iov->iov_base) + n;
		iov->iov_len -= n;
	}
	return 0;
}

// Copies len bytes through the vector from offset bytes into it, leaving
// the vector as it is.
template <bool ToUser>
int copy_at_offset(const struct iovec *iov, unsigned char *kdata, int offset, int len)
{
	if (len <= 0)
		return 0;
	// Whole entries the offset passes over.
	for (; static_cast<size_t>(offset) >= iov->iov_len; iov++)
		offset -= static_cast<int>(iov->iov_len);
	for (; len > 0; iov++) {
		const size_t n = take(static_cast<size_t>(len), iov->iov_len - static_cast<size_t>(offset));
		if (int err = copy_piece<ToUser>(static_cast<char __user *>(iov->iov_base) + offset, kdata, n))
			return err;
		offset = 0;
		kdata += n;
		len -= static_cast<int>(n);
	}
	return 0;
}

} // namespace

extern "C" {

int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len)
{
	return copy_consuming<false>(iov, kdata, len);
}
EXPORT_SYMBOL(memcpy_fromiovec);

int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len)
{
	return copy_consuming<true>(iov, kdata, len);
}
EXPORT_SYMBOL(memcpy_toiovec);

int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len)
{
	return copy_at_offset<false>(iov, kdata, offset, len);
}
EXPORT_SYMBOL(memcpy_fromiovecend);

int memcpy_toiovecend(const struct iovec *iov, unsigned char *kdata, int offset, int len)
{
	return copy_at_offset<true>(iov, kdata, offset, len);
}
EXPORT_SYMBOL(memcpy_toiovecend);

} // extern "C"
