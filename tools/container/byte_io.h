// Where a container's bytes come from and go to: file descriptors (files,
// pipes, standard input and output) or memory.
#ifndef QUORVEX_CONTAINER_BYTE_IO_H
#define QUORVEX_CONTAINER_BYTE_IO_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvex::container {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read (> 0), 0 at the end, < 0 on a read error.
    virtual long read(uint8_t* dst, std::size_t n) = 0;
    // New position, or < 0 when the source cannot seek.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual bool seekable() const = 0;
    // Total size, or < 0 when unknown (a pipe).
    virtual int64_t size() const = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual bool write(const uint8_t* src, std::size_t n) = 0;
    // New position, or < 0 when the sink cannot seek.
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual bool seekable() const = 0;
};

// Reads a descriptor, after the bytes the caller has already taken from it
// (the command reads the start of standard input to recognise the format).
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd, std::vector<uint8_t> already_read = {});
    long read(uint8_t* dst, std::size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    bool seekable() const override { return seekable_; }
    int64_t size() const override { return size_; }

private:
    int fd_;
    std::vector<uint8_t> head_;
    std::size_t head_pos_ = 0;
    int64_t pos_ = 0;  // bytes from the start of the input
    int64_t size_ = -1;
    bool seekable_ = false;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    long read(uint8_t* dst, std::size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    bool seekable() const override { return true; }
    int64_t size() const override { return static_cast<int64_t>(size_); }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd);
    bool write(const uint8_t* src, std::size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    bool seekable() const override { return seekable_; }

private:
    int fd_;
    bool seekable_;
};

class MemorySink final : public ByteSink {
public:
    bool write(const uint8_t* src, std::size_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    bool seekable() const override { return true; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    std::size_t pos_ = 0;
};

}  // namespace quorvex::container

#endif
