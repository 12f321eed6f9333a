#include "gif/lzw_encoder.h"

#include <algorithm>
#include <new>

#include "gif/code_packer.h"

namespace stillo {
namespace {

constexpr std::uint32_t table_entries = 4096;
// Prime, and over twice the entries, so the fixed-step probe always finds
// an empty slot and stays short.
constexpr std::uint32_t slot_count = table_slot_count;
constexpr std::uint32_t probe_step = 2039;
constexpr int max_width = 12;

// A slot holds the pair's key beside its code, key << 12 | code, so that a
// probe compares one word instead of loading the entry's prefix and byte.
// The key is prefix << 8 | byte for prefixes below 4095. Other prefixes
// (NO_CODE of the roots, and any the table is handed from outside) share
// unpacked_key and are told apart through prefixes and chars. No entry can
// have prefix 4095, so the keys 4095 << 8 | byte are free: one of them marks
// an empty slot.
constexpr int code_bits = 12;
constexpr std::uint32_t code_mask = (1u << code_bits) - 1;
constexpr std::uint32_t packable_prefix_limit = 4095;
constexpr std::uint32_t unpacked_key = 0xFFFFF;
constexpr std::uint32_t empty_slot = (packable_prefix_limit << 8) << code_bits;
// Above every key a slot can hold: the lookup key of an unpacked prefix.
constexpr std::uint32_t unmatchable_key = 0xFFFFFFFF;

std::uint8_t* chars = nullptr;
std::uint32_t* prefixes = nullptr;
std::uint32_t* slots = nullptr;
std::uint32_t next_code = 0;

inline bool packable(std::uint32_t prefix) { return prefix < packable_prefix_limit; }

inline std::uint32_t lookup_key(std::uint32_t prefix, std::uint32_t byte) {
  return packable(prefix) ? (prefix << 8) | byte : unmatchable_key;
}

inline std::uint32_t next_slot(std::uint32_t h) {
  h += probe_step;
  return h >= slot_count ? h - slot_count : h;
}

// Walks the probe sequence from h to the slot word holding key, or to the
// first empty slot, which is where table_add would store the pair.
// The array comes as an argument so that the encoder's loop can keep it in
// a register across its calls to the pixel pull.
inline std::uint32_t probe(const std::uint32_t* slot_array, std::uint32_t key, std::uint32_t& h) {
  for (;;) {
    const std::uint32_t word = slot_array[h];
    if ((word >> code_bits) == key || word == empty_slot) return word;
    h = next_slot(h);
  }
}

inline bool settles(std::uint32_t word, std::uint32_t key) {
  return (word >> code_bits) == key || word == empty_slot;
}

// The same walk, but the first two slots are loaded together: most walks
// end within two slots, and the second load then need not wait for the
// first slot's comparison (or for a mispredicted branch on it).
inline std::uint32_t probe_two_first(const std::uint32_t* slot_array, std::uint32_t key,
                                     std::uint32_t& h) {
  const std::uint32_t h0 = h;
  const std::uint32_t h1 = next_slot(h0);
  const std::uint32_t w0 = slot_array[h0];
  const std::uint32_t w1 = slot_array[h1];
  const bool first = settles(w0, key);
  h = first ? h0 : h1;
  const std::uint32_t word = first ? w0 : w1;
  if (settles(word, key)) return word;
  h = next_slot(h);
  return probe(slot_array, key, h);
}

inline std::uint32_t store_at(std::uint32_t h, std::uint32_t prefix, std::uint32_t byte) {
  if (next_code >= table_entries) return NO_CODE;
  const std::uint32_t key = packable(prefix) ? (prefix << 8) | byte : unpacked_key;
  slots[h] = (key << code_bits) | next_code;
  chars[next_code] = static_cast<std::uint8_t>(byte);
  prefixes[next_code] = prefix;
  return next_code++;
}

// Codes wait here and go to the packer in runs of one width.
constexpr int pending_capacity = 1024;

struct PendingCodes {
  std::uint16_t codes[pending_capacity];
  int count = 0;

  void flush(int width) {
    packer_put_run(codes, count, width);
    count = 0;
  }
  void add(std::uint32_t code, int width) {
    codes[count++] = static_cast<std::uint16_t>(code);
    if (count == pending_capacity) flush(width);
  }
};

}  // namespace

GifStatus table_alloc() {
  table_free();
  chars = new (std::nothrow) std::uint8_t[table_entries];
  if (chars != nullptr) prefixes = new (std::nothrow) std::uint32_t[table_entries];
  if (prefixes != nullptr) slots = new (std::nothrow) std::uint32_t[slot_count];
  if (slots == nullptr) {
    table_free();
    return GifStatus::OutOfMemory;
  }
  return GifStatus::Ok;
}

void table_free() {
  delete[] slots;
  slots = nullptr;
  delete[] prefixes;
  prefixes = nullptr;
  delete[] chars;
  chars = nullptr;
}

void table_reset(int min_size) {
  std::fill(slots, slots + slot_count, empty_slot);
  next_code = 0;
  // The roots go through the index like any entry: their slots shape the
  // probe sequences of every later string.
  const std::uint32_t roots = (1u << min_size) + 2;
  for (std::uint32_t i = 0; i < roots; ++i) table_add(NO_CODE, i);
}

std::uint32_t table_find(std::uint32_t prefix, std::uint32_t byte) {
  byte &= 0xFF;
  if (prefix == NO_CODE) return byte;  // a root's code is its own value
  std::uint32_t h = table_slot(prefix, byte);
  if (packable(prefix)) {
    const std::uint32_t word = probe(slots, lookup_key(prefix, byte), h);
    return word == empty_slot ? NO_CODE : word & code_mask;
  }
  // An unpacked prefix: its entries are found through their arrays.
  for (;; h = next_slot(h)) {
    const std::uint32_t word = slots[h];
    if (word == empty_slot) return NO_CODE;
    const std::uint32_t c = word & code_mask;
    if (prefixes[c] == prefix && chars[c] == byte) return c;
  }
}

std::uint32_t table_add(std::uint32_t prefix, std::uint32_t byte) {
  if (next_code >= table_entries) return NO_CODE;
  byte &= 0xFF;
  std::uint32_t h = table_slot(prefix, byte);
  while (slots[h] != empty_slot) h = next_slot(h);
  return store_at(h, prefix, byte);
}

GifStatus lzw_encode(int min_size, PixelPull pull) {
  // Sizes outside 2..8 would make the clear and end codes collide with
  // pixel values (or overflow the 12-bit codes); the writer never asks.
  if (min_size < 2 || min_size > 8) return GifStatus::WriteFailed;
  packer_reset();
  const std::uint32_t clear = 1u << min_size;
  const std::uint32_t end = clear + 1;
  // Pixel values are cut to their low min_size bits, so that no value can
  // pose as the clear or end code, or as a code the decoder has not made.
  const int value_mask = static_cast<int>(clear - 1);
  int width = min_size + 1;
  std::uint32_t max = (1u << width) - 1;
  std::uint32_t prefix = NO_CODE;
  if (table_alloc() != GifStatus::Ok) return GifStatus::OutOfMemory;
  table_reset(min_size);
  packer_put(static_cast<int>(clear), width);
  const std::uint32_t* const slot_array = slots;
  PendingCodes pending;

  // Only the first pixel has no prefix: it is a root, found without lookup.
  int p = pull();
  if (p != -1) {
    prefix = table_find(NO_CODE, static_cast<std::uint32_t>(p & value_mask));
    p = pull();
  }
  for (; p != -1; p = pull()) {
    const auto byte = static_cast<std::uint32_t>(p & value_mask);
    // One walk serves both the lookup and the addition that follows a miss:
    // the slot where the lookup stops is the one table_add would choose.
    const std::uint32_t key = lookup_key(prefix, byte);
    std::uint32_t h = table_slot(prefix, byte);
    const std::uint32_t word = probe_two_first(slot_array, key, h);
    if (word != empty_slot) {
      prefix = word & code_mask;
      continue;
    }
    pending.add(prefix, width);
    // Widening follows the addition that passes max; a full table answers
    // NO_CODE, which passes any max and brings the deferred clear.
    if (store_at(h, prefix, byte) > max) {
      pending.flush(width);
      if (width + 1 > max_width) {
        packer_put(static_cast<int>(clear), width);
        table_reset(min_size);
        width = min_size + 1;
      } else {
        ++width;
      }
      max = (1u << width) - 1;
    }
    prefix = byte;
  }

  if (prefix != NO_CODE) pending.add(prefix, width);
  pending.add(end, width);
  pending.flush(width);
  packer_flush();
  table_free();
  return GifStatus::Ok;
}

}  // namespace stillo
