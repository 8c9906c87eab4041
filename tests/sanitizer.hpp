// Whether this test program runs under AddressSanitizer or ThreadSanitizer.
// Their allocators bypass malloc's statistics and their shadow memory and
// bookkeeping grow the resident size, so memory figures mean nothing there.
#ifndef ORVANE_TESTS_SANITIZER_HPP
#define ORVANE_TESTS_SANITIZER_HPP

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_SANITIZED 1
#endif
#endif

#ifndef ORVANE_SANITIZED
#define ORVANE_SANITIZED 0
#endif

#endif
