#include "gif/lzw_encoder.h"

#include <new>

#include "gif/code_packer.h"

namespace stillo {
namespace {

constexpr std::uint32_t table_entries = 4096;
// Prime, and over twice the entries, so the fixed-step probe always finds
// an empty slot and stays short.
constexpr std::uint32_t slot_count = 9973;
constexpr std::uint32_t probe_step = 2039;
constexpr int max_width = 12;

std::uint8_t* chars = nullptr;
std::uint32_t* prefixes = nullptr;
std::uint32_t* slots = nullptr;
std::uint32_t next_code = 0;

inline std::uint32_t slot_of(std::uint32_t prefix, std::uint32_t byte) {
  return ((byte << 8) ^ prefix) % slot_count;
}

inline std::uint32_t next_slot(std::uint32_t h) {
  h += probe_step;
  return h >= slot_count ? h - slot_count : h;
}

// Walks the pair's probe sequence to its code, or to the first empty slot,
// which is where table_add would store the pair.
// The arrays come as arguments so that the encoder's loop can keep them in
// registers across its calls to the pixel pull.
inline std::uint32_t probe(const std::uint32_t* slot_array, const std::uint32_t* prefix_array,
                           const std::uint8_t* char_array, std::uint32_t prefix, std::uint32_t byte,
                           std::uint32_t& h) {
  h = slot_of(prefix, byte);
  for (;;) {
    const std::uint32_t c = slot_array[h];
    if (c == NO_CODE || (prefix_array[c] == prefix && char_array[c] == byte)) return c;
    h = next_slot(h);
  }
}

inline std::uint32_t store_at(std::uint32_t h, std::uint32_t prefix, std::uint32_t byte) {
  if (next_code >= table_entries) return NO_CODE;
  slots[h] = next_code;
  chars[next_code] = static_cast<std::uint8_t>(byte);
  prefixes[next_code] = prefix;
  return next_code++;
}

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
  for (std::uint32_t h = 0; h < slot_count; ++h) slots[h] = NO_CODE;
  next_code = 0;
  // The roots go through the index like any entry: their slots shape the
  // probe sequences of every later string.
  const std::uint32_t roots = (1u << min_size) + 2;
  for (std::uint32_t i = 0; i < roots; ++i) table_add(NO_CODE, i);
}


std::uint32_t table_find(std::uint32_t prefix, std::uint32_t byte) {
  byte &= 0xFF;
  if (prefix == NO_CODE) return byte;  // a root's code is its own value
  std::uint32_t h = 0;
  return probe(slots, prefixes, chars, prefix, byte, h);
}

std::uint32_t table_add(std::uint32_t prefix, std::uint32_t byte) {
  if (next_code >= table_entries) return NO_CODE;
  byte &= 0xFF;
  std::uint32_t h = slot_of(prefix, byte);
  while (slots[h] != NO_CODE) h = next_slot(h);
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
  const std::uint32_t* const prefix_array = prefixes;
  const std::uint8_t* const char_array = chars;

  // Only the first pixel has no prefix: it is a root, found without lookup.
  int p = pull();
  if (p != -1) {
    prefix = table_find(NO_CODE, static_cast<std::uint32_t>(p & value_mask));
    p = pull();
  }
  for (; p != -1; p = pull()) {
    p &= value_mask;
    // One walk serves both the lookup and the addition that follows a miss:
    // the slot where the lookup stops is the one table_add would choose.
    std::uint32_t h = 0;
    const std::uint32_t c =
        probe(slot_array, prefix_array, char_array, prefix, static_cast<std::uint32_t>(p), h);
    if (c != NO_CODE) {
      prefix = c;
      continue;
    }
    packer_put(static_cast<int>(prefix), width);
    // Widening follows the addition that passes max; a full table answers
    // NO_CODE, which passes any max and brings the deferred clear.
    if (store_at(h, prefix, static_cast<std::uint32_t>(p)) > max) {
      if (width + 1 > max_width) {
        packer_put(static_cast<int>(clear), width);
        table_reset(min_size);
        width = min_size + 1;
      } else {
        ++width;
      }
      max = (1u << width) - 1;
    }
    prefix = static_cast<std::uint32_t>(p);
  }

  if (prefix != NO_CODE) packer_put(static_cast<int>(prefix), width);
  packer_put(static_cast<int>(end), width);
  packer_flush();
  table_free();
  return GifStatus::Ok;
}

}  // namespace stillo
