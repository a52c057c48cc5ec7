/*
 * Wipes memory through sodium_memzero and compares secrets without revealing where they differ.
 */
#include "native/crypto/secure_buffer.hpp"

#include <sodium.h>

#include <string>

namespace ruded::crypto {

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void wipe_string(std::string& text) {
  // capacity() excludes the terminator slot; wipe it too.
  wipe(text.data(), text.capacity() + 1);
  text.clear();
}

void wipe_bytes(Bytes& bytes) {
  // Spare capacity can still hold bytes from longer, earlier contents.
  wipe(bytes.data(), bytes.capacity());
  bytes.clear();
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Empty views may carry null pointers, so they never reach sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ruded::crypto
