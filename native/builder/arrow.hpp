// Arrow columns read through the Arrow C data interface (the PyCapsule
// protocol: __arrow_c_stream__ hands out an ArrowArrayStream). The three
// structs are the interface's own ABI, as its documentation gives them for
// consumers to copy; no Arrow library is needed.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <vector>

namespace builder {
namespace nb = nanobind;

extern "C" {
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};
}

// The chunks of an Arrow column, exported by its producer and held (with
// the memory they point to) until this is destroyed. Arrow memory is never
// written once shared, so the chunks can be read without the GIL.
class ArrowChunks {
  public:
    ArrowChunks() = default;
    ArrowChunks(const ArrowChunks&) = delete;
    ArrowChunks& operator=(const ArrowChunks&) = delete;
    ~ArrowChunks();

    // Takes the stream of `exporter.__arrow_c_stream__()`; false (an
    // Exception cleared) where there is none or it fails.
    bool open(nb::handle exporter);
    const std::string& format() const { return format_; }
    const std::vector<ArrowArray>& chunks() const { return chunks_; }
    std::int64_t rows() const { return rows_; }
    // Whether both hold the same memory the same way.
    bool same_as(const ArrowChunks& other) const;

  private:
    std::string format_;
    std::vector<ArrowArray> chunks_;
    std::int64_t rows_ = 0;
};

} // namespace builder
