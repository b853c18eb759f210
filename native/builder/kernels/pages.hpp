// Large private buffers taken straight from the system and given back to it
// when freed, so that a buffer freed by one pool thread is not kept resident
// in that thread's malloc arena while other threads allocate theirs. (The
// sanitizer build uses the heap, where its checks see every access.)
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#if defined(__linux__) && !defined(ULMOREX_SANITIZE)
#include <sys/mman.h>
#define ULMOREX_PAGES 1
#endif

namespace builder::kernels {

template <class T> class Pages {
  public:
    Pages() = default;
    explicit Pages(std::size_t count) { reset(count); }
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    Pages(Pages&& other) noexcept : data_(other.data_), bytes_(other.bytes_) {
        other.data_ = nullptr;
        other.bytes_ = 0;
    }
    Pages& operator=(Pages&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            bytes_ = other.bytes_;
            other.data_ = nullptr;
            other.bytes_ = 0;
        }
        return *this;
    }
    ~Pages() { release(); }

    // Room for `count` elements (at least one), contents unspecified;
    // throws std::bad_alloc.
    void reset(std::size_t count) {
        release();
        if (count == 0) count = 1;
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
#ifdef ULMOREX_PAGES
        void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
#else
        void* at = ::operator new(bytes);
#endif
        data_ = static_cast<T*>(at);
        bytes_ = bytes;
    }
    void release() noexcept {
        if (!data_) return;
#ifdef ULMOREX_PAGES
        munmap(data_, bytes_);
#else
        ::operator delete(data_);
#endif
        data_ = nullptr;
        bytes_ = 0;
    }
    T* get() const { return data_; }
    T& operator[](std::size_t at) const { return data_[at]; }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// The same for a std::vector's storage: blocks of 64 KiB and more are taken
// from the system and given back when freed (smaller ones from the heap).
template <class T> struct PageAllocator {
    using value_type = T;
    static constexpr std::size_t large = std::size_t{64} << 10;
    PageAllocator() = default;
    template <class U> PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = count * sizeof(T);
#ifdef ULMOREX_PAGES
        if (bytes >= large) {
            void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (at == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T*>(at);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* at, std::size_t count) noexcept {
#ifdef ULMOREX_PAGES
        if (count * sizeof(T) >= large) {
            munmap(at, count * sizeof(T));
            return;
        }
#else
        (void)count;
#endif
        ::operator delete(at);
    }
    friend bool operator==(const PageAllocator&, const PageAllocator&) { return true; }
};

template <class T> using PageVector = std::vector<T, PageAllocator<T>>;

} // namespace builder::kernels
