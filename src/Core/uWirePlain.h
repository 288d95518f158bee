#pragma once
// A text copied to the wire as it looks, when nothing in it needs an escape:
// the row writer's inner step (Core/uRowList), inline there, one field of a
// list at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmar {

namespace wire_plain {

// Whether a word of bytes holds none that needs an escape, all its bytes
// looked at at once: a byte below 0x20 leaves its high bit set in x - 0x20
// and clear in x, as a byte equal to '"' or '\\' does once XORed to zero.
template <class W>
constexpr bool WordPlain(W x) {
  constexpr W kOnes = static_cast<W>(~W{0}) / 0xFF;
  constexpr W kHighs = kOnes * 0x80;
  const W quote = x ^ (kOnes * '"');
  const W backslash = x ^ (kOnes * '\\');
  const W hits = ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
  return (hits & kHighs) == 0;
}

// A text of 4 to 16 bytes as two words that may overlap: looked at, then
// copied to `w` when plain.
template <class W>
inline bool CopyWordsPlain(char* w, const char* p, size_t n) {
  W head;
  W tail;
  std::memcpy(&head, p, sizeof(W));
  std::memcpy(&tail, p + n - sizeof(W), sizeof(W));
  if (!WordPlain(head) || !WordPlain(tail)) return false;
  std::memcpy(w, &head, sizeof(W));
  std::memcpy(w + n - sizeof(W), &tail, sizeof(W));
  return true;
}

}  // namespace wire_plain

// As WirePlain (Core/uJson), copying `s` to `w` (room for s.size() bytes) as
// it looks: true with `w` moved past the copy; false, `w` unmoved and what
// it wrote there meaningless, when something in `s` needs an escape.
inline bool CopyWirePlain(char*& w, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Looked at and copied in one pass, sixteen bytes at a time; the last
  // sixteen overlap what went before rather than read past the text.
  if (n >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const auto plain = [&](__m128i v) {
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
      return _mm_movemask_epi8(hit) == 0;
    };
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (!plain(v)) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), v);
    }
    if (i < n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      if (!plain(v)) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w + n - 16), v);
    }
    w += n;
    return true;
  }
#endif
  // Most fields of a list are short (a code, a number): a word or two.
  if (n >= 8 && n <= 16) {
    if (!wire_plain::CopyWordsPlain<uint64_t>(w, p, n)) return false;
  } else if (n >= 4 && n < 8) {
    if (!wire_plain::CopyWordsPlain<uint32_t>(w, p, n)) return false;
  } else {
    for (; i < n; ++i) {
      if (static_cast<unsigned char>(p[i]) < 0x20 || p[i] == '"' || p[i] == '\\') return false;
      w[i] = p[i];
    }
  }
  w += n;
  return true;
}

}  // namespace velmar
