/*
 * Lets the remuxer read, write and seek over file descriptors and memory buffers in the same way.
 * Both sources and the memory sink track their own position and resolve a seek through target(),
 * while FdSink leaves that to the kernel. A descriptor source first hands out the bytes its caller
 * had already taken, then goes on with the descriptor itself. Descriptors are neither opened nor
 * closed here, so their owner must keep them open for as long as the objects are used.
 */
#include "byte_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvex::container {

namespace {

// The position a seek asks for, or -1 when it is out of range.
int64_t target(int64_t offset, int whence, int64_t pos, int64_t size) {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = pos;
    else if (whence == SEEK_END) base = size;
    else if (whence != SEEK_SET) return -1;
    const int64_t t = base + offset;
    return t < 0 ? -1 : t;
}

}  // namespace

FdSource::FdSource(int fd, std::vector<uint8_t> already_read) : fd_(fd), head_(std::move(already_read)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        size_ = st.st_size;
        // A regular file read from its start can seek; bytes already taken
        // from it are read again from the file then.
        seekable_ = ::lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(head_.size());
    }
}

long FdSource::read(uint8_t* dst, std::size_t n) {
    // Taken bytes are served on their own, never joined with descriptor bytes in one call. With 10
    // of them left and n = 100 the caller gets 10, so it must accept short reads.
    if (head_pos_ < head_.size()) {
        const std::size_t k = std::min(n, head_.size() - head_pos_);
        std::memcpy(dst, head_.data() + head_pos_, k);
        head_pos_ += k;
        pos_ += static_cast<int64_t>(k);
        return static_cast<long>(k);
    }
    for (;;) {
        const ssize_t r = ::read(fd_, dst, n);
        if (r >= 0) {
            pos_ += r;
            return static_cast<long>(r);
        }
        if (errno != EINTR) return -1;
    }
}

int64_t FdSource::seek(int64_t offset, int whence) {
    if (!seekable_) return -1;
    const int64_t t = target(offset, whence, pos_, size_);
    if (t < 0) return -1;
    // The file itself is read from here on.
    head_.clear();
    head_pos_ = 0;
    if (::lseek(fd_, static_cast<off_t>(t), SEEK_SET) < 0) return -1;
    pos_ = t;
    return t;
}

long MemorySource::read(uint8_t* dst, std::size_t n) {
    const std::size_t k = std::min(n, size_ - pos_);
    if (k > 0) std::memcpy(dst, data_ + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
}

int64_t MemorySource::seek(int64_t offset, int whence) {
    const int64_t t = target(offset, whence, static_cast<int64_t>(pos_), static_cast<int64_t>(size_));
    // A position past the end is refused, because read() computes size_ - pos_ in unsigned
    // arithmetic and would wrap. The end itself is allowed and then reads 0 bytes.
    if (t < 0 || t > static_cast<int64_t>(size_)) return -1;
    pos_ = static_cast<std::size_t>(t);
    return t;
}

FdSink::FdSink(int fd) : fd_(fd) {
    struct stat st {};
    seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0;
}

bool FdSink::write(const uint8_t* src, std::size_t n) {
    // write() may take only part of the buffer, as pipes often do, so the loop goes on until
    // nothing is left.
    while (n > 0) {
        const ssize_t w = ::write(fd_, src, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        src += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int64_t FdSink::seek(int64_t offset, int whence) {
    if (!seekable_) return -1;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

bool MemorySink::write(const uint8_t* src, std::size_t n) {
    // Writing inside the buffer overwrites in place; only the part past its end makes it grow.
    // After a seek beyond the end the gap is filled with zeros: 10 bytes, a seek to 20 and a write
    // of 4 give 24 bytes.
    if (pos_ + n > bytes_.size()) bytes_.resize(pos_ + n);
    std::memcpy(bytes_.data() + pos_, src, n);
    pos_ += n;
    return true;
}

int64_t MemorySink::seek(int64_t offset, int whence) {
    const int64_t t = target(offset, whence, static_cast<int64_t>(pos_), static_cast<int64_t>(bytes_.size()));
    if (t < 0) return -1;
    pos_ = static_cast<std::size_t>(t);
    return t;
}

}  // namespace quorvex::container
