#pragma once

// VELMORA_ADDRESS_SANITIZER is 1 in a build under AddressSanitizer: GCC tells it by a macro,
// clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VELMORA_ADDRESS_SANITIZER
#define VELMORA_ADDRESS_SANITIZER 0
#endif
