// Whether this test binary runs under AddressSanitizer: GCC defines __SANITIZE_ADDRESS__,
// clang answers __has_feature(address_sanitizer).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RUDED_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUDED_TEST_ADDRESS_SANITIZER 1
#endif
#endif
