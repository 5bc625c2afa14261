// Variable-length strings held in global heap collections: the on-disk
// fields, the walk of one collection's heap objects and the resolution of
// strings to their objects. Everything here comes from a file, so every
// field is bounded before it is used.
//
// A string's reference (offset_size + 8 bytes): a 4-byte sequence length
// (not used), the collection's file address (offset_size bytes; 0 means the
// empty string) and the object's index in the collection (4 bytes).
// A collection starts with a 16-byte header (signature, version, reserved,
// then at byte 8 the collection's size in length_size bytes, header
// included, padded to a multiple of 8). Heap objects follow, each a 16-byte
// header (2-byte index, 0 marking free space; reference count; reserved; at
// byte 8 the data size in length_size bytes, padded to a multiple of 8), then
// the data, padded to a multiple of 8 bytes.
#pragma once
#include <cstdint>
#include <cstring>

namespace vx::datasetio {

// An unsigned little-endian field of `width` (at most 8) bytes.
inline uint64_t read_le(const unsigned char* p, unsigned width) {
    uint64_t v = 0;
    for (unsigned b = 0; b < width; ++b) v |= uint64_t(p[b]) << (8 * b);
    return v;
}

// Collection and heap-object headers: the 8 fixed bytes and a length field,
// padded to a multiple of 8.
inline uint64_t heap_header_size(unsigned length_size) { return (uint64_t(length_size) + 8 + 7) & ~uint64_t(7); }

// Object indices are 16-bit in the heap; larger indices name no object.
inline constexpr uint64_t max_heap_object_index = 0xFFFF;

// Address and object index of the strings [first, last) from their raw
// references.
inline void decode_references(const unsigned char* raw, uint64_t first, uint64_t last, unsigned offset_size,
                              uint64_t* addresses, uint32_t* object_indices) {
    const uint64_t ref_size = uint64_t(offset_size) + 8;
    for (uint64_t k = first; k < last; ++k) {
        const unsigned char* r = raw + k * ref_size;
        addresses[k] = read_le(r + 4, offset_size);
        object_indices[k] = uint32_t(read_le(r + 4 + offset_size, 4));
    }
}

// What a walk records for object index x: where its data starts in the
// collection buffer, the string length it yields, and the collection it came
// from (`stamp`; 0 means no object), so that entries left by another
// collection never match.
struct heap_object {
    uint64_t offset, length, stamp;
};

// Records the objects of the collection occupying [start, start + size) of
// `buffer` (size at least the header) into `table` (entries for the indices
// below `stride`), stamped with `stamp`. The walk stops at the free-space
// object, at an object whose data would run past the collection's end, or
// when less than a header remains. A string is the object's data less one
// terminating zero byte.
inline void walk_collection(const unsigned char* buffer, uint64_t start, uint64_t size, unsigned length_size,
                            heap_object* table, uint64_t stride, uint64_t stamp) {
    const uint64_t header = heap_header_size(length_size);
    const uint64_t end = start + size;
    uint64_t position = start + header;
    while (position <= end && end - position >= header) {
        const uint64_t index = read_le(buffer + position, 2);
        const uint64_t object_size = read_le(buffer + position + 8, length_size);
        if (index == 0) break;
        const uint64_t data = position + header;
        if (object_size > end - data) break;
        if (index < stride) {
            uint64_t length = object_size;
            if (length > 0 && buffer[data + length - 1] == 0) --length;
            table[index] = {data, length, stamp};
        }
        position = data + ((object_size + 7) & ~uint64_t(7));
    }
}

// Resolves the strings at sorted positions [first, last) (all in the walked
// collection): string k gets its length at lengths[k] and its start at
// string_offsets[k]. Returns the smallest string index that names no object
// of the collection, or UINT64_MAX when all resolve.
inline uint64_t resolve_collection_strings(const uint32_t* order, uint64_t first, uint64_t last,
                                           const uint32_t* object_indices, const heap_object* table,
                                           uint64_t stride, uint64_t stamp, int64_t* lengths,
                                           uint64_t* string_offsets) {
    uint64_t unresolved = UINT64_MAX;
    for (uint64_t s = first; s < last; ++s) {
        const uint32_t k = order[s];
        const uint64_t x = object_indices[k];
        if (x < stride && table[x].stamp == stamp) {
            lengths[k] = int64_t(table[x].length);
            string_offsets[k] = table[x].offset;
        } else if (k < unresolved) {
            unresolved = k;
        }
    }
    return unresolved;
}

}  // namespace vx::datasetio
