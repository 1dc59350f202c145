#include "mail/mscoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/charset.h"
#include "util/errors.h"
#include "util/pump.h"

namespace zp {
namespace {

constexpr std::size_t kTextLimit = 255;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";

// The codecs run on the user-interface thread; they let it breathe through one
// throttle per thread, ticked once per line or block, never per byte.
void Breathe() {
    thread_local PumpThrottle throttle;
    throttle.Tick();
}

[[noreturn]] void InvalidCharacter() {
    throw EMessageParserError("Invalid Character");
}

// ---- Base64 tables ----------------------------------------------------------

// Two output characters for every 12-bit value.
struct PairTable {
    std::array<char, 4096 * 2> chars{};
    constexpr PairTable() {
        for (int i = 0; i < 4096; ++i) {
            chars[2 * i] = kAlphabet[i >> 6];
            chars[2 * i + 1] = kAlphabet[i & 63];
        }
    }
};
constexpr PairTable kPairs;

// Per-position decode tables: the six bits already shifted into place; an
// invalid character sets a bit above the 24 data bits. "=" decodes as 0.
constexpr std::uint32_t kBad = 1u << 24;
struct DecodeTables {
    std::array<std::uint32_t, 256> t[4]{};
    constexpr DecodeTables() {
        for (int c = 0; c < 256; ++c)
            for (auto& table : t) table[c] = kBad;
        for (int v = 0; v < 64; ++v) {
            auto c = static_cast<unsigned char>(kAlphabet[v]);
            t[0][c] = static_cast<std::uint32_t>(v) << 18;
            t[1][c] = static_cast<std::uint32_t>(v) << 12;
            t[2][c] = static_cast<std::uint32_t>(v) << 6;
            t[3][c] = static_cast<std::uint32_t>(v);
        }
        for (auto& table : t) table['='] = 0;
    }
};
constexpr DecodeTables kDec;

char* EncodeBlock(char* dst, const unsigned char* src, std::size_t n) {
    const char* pairs = kPairs.chars.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v =
            (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
        std::memcpy(dst, pairs + 2 * (v >> 12), 2);
        std::memcpy(dst + 2, pairs + 2 * (v & 0xFFF), 2);
        dst += 4;
    }
    if (std::size_t r = n - i; r > 0) {
        std::uint32_t v = std::uint32_t{src[i]} << 16;
        if (r == 2) v |= std::uint32_t{src[i + 1]} << 8;
        dst[0] = kAlphabet[v >> 18];
        dst[1] = kAlphabet[(v >> 12) & 63];
        dst[2] = r == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
        dst += 4;
    }
    return dst;
}

// One Base64 line: 57 bytes to 76 characters (no line end).
constexpr std::size_t kLineBytes = 57;
using Base64LineEncoder = char* (*)(char* dst, const unsigned char* src);

char* EncodeLinePortable(char* dst, const unsigned char* src) {
    return EncodeBlock(dst, src, kLineBytes);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZP_B64_AVX2 1
// AVX2: 24 bytes to 32 characters a step (each 128-bit lane takes 12 bytes), twice, then the
// line's last 9 bytes through the table. Every load stays inside the line: the second step
// reads bytes 24 to 51 of 57.
__attribute__((target("avx2"))) char* EncodeLineAvx2(char* dst, const unsigned char* src) {
    // Per lane: bytes b0..b11 to the order (b1 b0 b2 b1) (b4 b3 b5 b4) ... so that each
    // 32-bit word holds one 3-byte group, its four 6-bit values then moved into four bytes.
    const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                             1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Value ranges A-Z (0-25), a-z (26-51), 0-9 (52-61), + (62), / (63): the offset to add.
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19,
                                             -16, 0, 0, 65, 71, -4, -4, -4, -4, -4, -4, -4, -4,
                                             -4, -4, -19, -16, 0, 0);
    for (int step = 0; step < 2; ++step, src += 24, dst += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 12));
        __m256i in = _mm256_set_m128i(hi, lo);
        in = _mm256_shuffle_epi8(in, shuffle);
        const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
        const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
        const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
        const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
        const __m256i values = _mm256_or_si256(t1, t3);  // one 6-bit value per byte
        __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        const __m256i letters = _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25));
        index = _mm256_sub_epi8(index, letters);
        const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
    }
    return EncodeBlock(dst, src, kLineBytes - 48);
}
#endif

Base64LineEncoder Base64LineEncoderFor(Base64EncodePath path) {
#ifdef ZP_B64_AVX2
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (path == Base64EncodePath::Avx2) return avx2 ? EncodeLineAvx2 : nullptr;
    if (path == Base64EncodePath::Best && avx2) return EncodeLineAvx2;
#else
    if (path == Base64EncodePath::Avx2) return nullptr;
#endif
    return EncodeLinePortable;
}

// The line encoder in use: the fastest this CPU runs, chosen once; a path a test chose for its
// own thread (SelectBase64EncodePath) instead when there is one.
thread_local Base64LineEncoder tB64Line = nullptr;
Base64LineEncoder B64Line() {
    static const Base64LineEncoder best = Base64LineEncoderFor(Base64EncodePath::Best);
    return tB64Line ? tB64Line : best;
}

// ---- quoted-printable -------------------------------------------------------

// Bytes written as "=XX" by the encoder: controls (tab included), "=" and
// 8-bit bytes. `text` holds each byte's output (the byte itself or "=XX")
// and `length` its length, so the encoder copies without branching.
struct EscapeTable {
    std::array<std::array<char, 4>, 256> text{};
    std::array<unsigned char, 256> length{};
    constexpr EscapeTable() {
        for (int c = 0; c < 256; ++c) {
            const bool escape = c < 32 || c == '=' || c >= 128;
            text[c] = escape ? std::array<char, 4>{'=', kHex[c >> 4], kHex[c & 15], 0}
                             : std::array<char, 4>{static_cast<char>(c), 0, 0, 0};
            length[c] = escape ? 3 : 1;
        }
    }
};
constexpr EscapeTable kEscape;

// Writes the escaped form of `piece` at `dst`, which has room for three bytes
// per byte plus one; returns the end of the written text.
char* EscapeQP(std::string_view piece, char* dst) {
    for (char c : piece) {
        const auto b = static_cast<unsigned char>(c);
        std::memcpy(dst, kEscape.text[b].data(), 4);  // the fourth byte is scratch
        dst += kEscape.length[b];
    }
    return dst;
}

// The value of a hexadecimal digit (either case), 0xFF for any other byte.
// Written with masks rather than branches or a table, so that loops over it
// vectorize.
constexpr unsigned char HexDigit(unsigned char c) {
    const auto digit = static_cast<unsigned char>(c - '0');
    const auto letter = static_cast<unsigned char>((c | 0x20) - 'a');
    const auto isDigit = static_cast<unsigned char>(0 - (digit < 10));
    const auto isLetter = static_cast<unsigned char>(0 - (letter < 6));
    return static_cast<unsigned char>((digit & isDigit) | ((letter + 10) & isLetter) |
                                      ~(isDigit | isLetter));
}

// ---- quoted-printable line decoding ----------------------------------------
//
// A line of n characters splits into the body, the positions before n - 2,
// and the last two characters. Every body position has two characters after
// it, and there "=" starts an escape exactly when both are hex digits. Such
// escapes never overlap (a digit is no "="), so each body position is decided
// by itself. A body decoder writes the bytes of the body at `dst` and returns
// the position after the last character it consumed: body, or up to two more
// when the last escape covers part of the last two characters. `dst` has room
// for the positions consumed plus kQPSlack bytes (the output never runs ahead
// of the input); bytes past the returned end are scratch.

// A body decoder: (line, body length, destination, consumed position) -> end.
using QPBodyDecoder = char* (*)(const unsigned char* src, std::size_t body, char* dst,
                                std::size_t& next);

// Portable: in blocks, the byte each position gives and whether it is kept (a
// loop the compiler vectorizes), then a branch-free compaction, four positions
// a step, that drops the two digits after each escape. (A serial loop, one
// output byte and a step of one or three characters at a time, measured at
// half this speed.)
char* DecodeQPBodyBlocks(const unsigned char* src, std::size_t body, char* dst, std::size_t& next) {
    constexpr std::size_t kBlock = 256;
    // escape[j] tells whether position start + j - 2 begins an escape; the
    // first two entries carry over from the block before.
    unsigned char value[kBlock + 4], keep[kBlock + 4], escape[kBlock + 2];
    unsigned char last2 = 0, last1 = 0;  // the last two entries so far
    for (std::size_t start = 0; start < body; start += kBlock) {
        const std::size_t m = std::min(kBlock, body - start);
        const unsigned char* s = src + start;
        escape[0] = last2;
        escape[1] = last1;
        for (std::size_t k = 0; k < m; ++k) {
            const unsigned char hi = HexDigit(s[k + 1]), lo = HexDigit(s[k + 2]);
            const auto e = static_cast<unsigned char>((s[k] == '=') & ((hi | lo) < 16));
            const auto mask = static_cast<unsigned char>(0 - e);
            escape[k + 2] = e;
            value[k] = static_cast<unsigned char>(((hi << 4 | lo) & mask) | (s[k] & ~mask));
        }
        for (std::size_t k = 0; k < m; ++k) keep[k] = 1 - (escape[k] | escape[k + 1]);
        std::memset(keep + m, 0, 4);
        std::memset(value + m, 0, 4);
        for (std::size_t k = 0; k < m; k += 4) {
            const unsigned at1 = keep[k], at2 = at1 + keep[k + 1], at3 = at2 + keep[k + 2];
            dst[0] = static_cast<char>(value[k]);
            dst[at1] = static_cast<char>(value[k + 1]);
            dst[at2] = static_cast<char>(value[k + 2]);
            dst[at3] = static_cast<char>(value[k + 3]);
            dst += at3 + keep[k + 3];
        }
        last2 = escape[m];
        last1 = escape[m + 1];
    }
    next = body + (last1 ? 2 : last2 ? 1 : 0);
    return dst;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZP_QP_AVX512 1
// AVX-512 (BW + VBMI2): 64 positions a step. The masks of "=" and of hex
// digits at the next two positions give the escapes; the escape values are
// computed in every lane and blended in; `vpcompressb` then drops the two
// digits after each escape. The last, shorter step uses masked loads and a
// masked store, so nothing outside the line or the output is touched.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) char* DecodeQPBodyAvx512(
    const unsigned char* src, std::size_t body, char* dst, std::size_t& next) {
    const __m512i eq = _mm512_set1_epi8('=');
    const __m512i c0 = _mm512_set1_epi8('0'), ca = _mm512_set1_epi8('a');
    const __m512i c10 = _mm512_set1_epi8(10), c6 = _mm512_set1_epi8(6);
    const __m512i lower = _mm512_set1_epi8(0x20);
    unsigned __int128 carry = 0;  // positions of the next step covered by an escape
    std::size_t i = 0;
    while (i < body) {
        const std::size_t r = std::min<std::size_t>(64, body - i);
        const __mmask64 lanes = r == 64 ? ~__mmask64{0} : (__mmask64{1} << r) - 1;
        // Positions i .. i + r + 1 lie in the line (i + r <= body = n - 2).
        const __m512i v0 = _mm512_maskz_loadu_epi8(lanes, src + i);
        const __m512i v1 = _mm512_maskz_loadu_epi8(lanes, src + i + 1);
        const __m512i v2 = _mm512_maskz_loadu_epi8(lanes, src + i + 2);
        // The hex values of the next two characters (0 where no digit).
        const __m512i digit1 = _mm512_sub_epi8(v1, c0), digit2 = _mm512_sub_epi8(v2, c0);
        const __m512i letter1 = _mm512_sub_epi8(_mm512_or_si512(v1, lower), ca);
        const __m512i letter2 = _mm512_sub_epi8(_mm512_or_si512(v2, lower), ca);
        const __mmask64 isDigit1 = _mm512_cmplt_epu8_mask(digit1, c10);
        const __mmask64 isDigit2 = _mm512_cmplt_epu8_mask(digit2, c10);
        const __mmask64 isLetter1 = _mm512_cmplt_epu8_mask(letter1, c6);
        const __mmask64 isLetter2 = _mm512_cmplt_epu8_mask(letter2, c6);
        const __m512i hi =
            _mm512_mask_add_epi8(_mm512_maskz_mov_epi8(isDigit1, digit1), isLetter1, letter1, c10);
        const __m512i lo =
            _mm512_mask_add_epi8(_mm512_maskz_mov_epi8(isDigit2, digit2), isLetter2, letter2, c10);
        const __mmask64 hex1 = isDigit1 | isLetter1, hex2 = isDigit2 | isLetter2;
        const __mmask64 esc = _mm512_cmpeq_epi8_mask(v0, eq) & hex1 & hex2 & lanes;
        // hi < 16, so the 16-bit shift keeps each byte's bits in that byte.
        const __m512i value = _mm512_or_si512(_mm512_slli_epi16(hi, 4), lo);
        const __m512i out = _mm512_mask_mov_epi8(v0, esc, value);
        const unsigned __int128 drop = (static_cast<unsigned __int128>(esc) << 1) |
                                       (static_cast<unsigned __int128>(esc) << 2) | carry;
        const __mmask64 keep = ~static_cast<__mmask64>(drop) & lanes;
        const __m512i packed = _mm512_maskz_compress_epi8(keep, out);
        const int count = __builtin_popcountll(keep);
        if (r == 64)
            _mm512_storeu_si512(dst, packed);  // 64 bytes: within the positions consumed
        else
            _mm512_mask_storeu_epi8(dst, count == 64 ? ~__mmask64{0} : (__mmask64{1} << count) - 1,
                                    packed);
        dst += count;
        carry = drop >> r;
        i += r;
    }
    // Escapes in the last two body positions cover up to two characters beyond.
    next = i + ((carry & 2) ? 2 : (carry & 1) ? 1 : 0);
    return dst;
}
#endif

// The body decoder for `path`, or null when this CPU cannot run it.
QPBodyDecoder QPBodyDecoderFor(QPDecodePath path) {
#ifdef ZP_QP_AVX512
    static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vbmi2");
    if (path == QPDecodePath::Avx512) return avx512 ? DecodeQPBodyAvx512 : nullptr;
    if (path == QPDecodePath::Best && avx512) return DecodeQPBodyAvx512;
#else
    if (path == QPDecodePath::Avx512) return nullptr;
#endif
    return DecodeQPBodyBlocks;
}

// The body decoder in use: the fastest this CPU runs, chosen once; a path a test chose for its
// own thread (SelectQPDecodePath) instead when there is one.
thread_local QPBodyDecoder tQPBody = nullptr;
QPBodyDecoder QPBody() {
    static const QPBodyDecoder best = QPBodyDecoderFor(QPDecodePath::Best);
    return tQPBody ? tQPBody : best;
}

// Decodes one quoted-printable line to `dst`, which has room for line.size()
// + kQPSlack bytes; returns the end of the written bytes. `soft` tells whether
// the line, as received, ends with "=" (a soft break; that "=" is dropped).
constexpr std::size_t kQPSlack = 16;
char* DecodeQPLine(std::string_view line, char* dst, bool& soft) {
    const auto* src = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    soft = n > 0 && src[n - 1] == '=';
    std::size_t i = 0;
    if (n > 2) dst = QPBody()(src, n - 2, dst, i);
    // The last two characters, after any escape that covers them.
    const std::size_t end = soft ? n - 1 : n;
    for (; i < end; ++i) {
        // "=" before the last character is followed by one digit only.
        const unsigned char v = i + 2 == n && src[i] == '=' ? HexDigit(src[i + 1]) : 0xFF;
        if (v < 16) {
            *dst++ = static_cast<char>(v);
            ++i;
        } else {
            *dst++ = static_cast<char>(src[i]);
        }
    }
    return dst;
}

// Appends one decoded quoted-printable line to `out`; returns the soft-break flag.
bool DecodeQPLine(std::string_view line, std::string& out) {
    const std::size_t old = out.size();
    out.resize(old + line.size() + kQPSlack);
    bool soft = false;
    char* end = DecodeQPLine(line, out.data() + old, soft);
    out.resize(static_cast<std::size_t>(end - out.data()));
    return soft;
}

[[noreturn]] void ParagraphTooLarge() {
    throw Exception("Paragraph is too large");
}

}  // namespace

bool SelectBase64EncodePath(Base64EncodePath path) {
    Base64LineEncoder encoder = Base64LineEncoderFor(path);
    if (encoder) tB64Line = path == Base64EncodePath::Best ? nullptr : encoder;
    return encoder != nullptr;
}

bool SelectQPDecodePath(QPDecodePath path) {
    QPBodyDecoder decoder = QPBodyDecoderFor(path);
    if (decoder) tQPBody = path == QPDecodePath::Best ? nullptr : decoder;
    return decoder != nullptr;
}

// ---- Base64 -----------------------------------------------------------------

void EncodeBase64To(std::string& out, std::string_view bytes) {
    std::size_t old = out.size();
    out.resize(old + (bytes.size() + 2) / 3 * 4);
    EncodeBlock(out.data() + old, reinterpret_cast<const unsigned char*>(bytes.data()),
                bytes.size());
    Breathe();
}

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    EncodeBase64To(out, bytes);
    return out;
}

void EncodeBase64Lines(std::string& out, std::string_view data) {
    const std::size_t full = data.size() / kLineBytes, rest = data.size() % kLineBytes;
    std::size_t old = out.size();
    out.resize(old + full * 78 + (rest ? (rest + 2) / 3 * 4 + 2 : 0));
    char* dst = out.data() + old;
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    const Base64LineEncoder encode_line = B64Line();
    for (std::size_t l = 0; l < full; ++l, src += kLineBytes) {
        dst = encode_line(dst, src);
        *dst++ = '\r';
        *dst++ = '\n';
        Breathe();
    }
    if (rest) {
        dst = EncodeBlock(dst, src, rest);
        *dst++ = '\r';
        *dst++ = '\n';
    }
}

void DecodeBase64To(std::string& out, std::string_view line) {
    const auto* src = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size(), groups = n / 4, tail = n % 4;
    const std::size_t old = out.size();
    out.resize(old + groups * 3 + (tail ? tail - 1 : 0));
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + old);
    std::uint32_t bad = 0;
    for (std::size_t g = 0; g < groups; ++g, src += 4, dst += 3) {
        std::uint32_t v =
            kDec.t[0][src[0]] | kDec.t[1][src[1]] | kDec.t[2][src[2]] | kDec.t[3][src[3]];
        bad |= v;
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
    }
    if (tail) {
        // A short last group: its characters followed by zero bits.
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < tail; ++k) v |= kDec.t[k][src[k]];
        bad |= v;
        if (tail >= 2) *dst++ = static_cast<unsigned char>(v >> 16);
        if (tail == 3) *dst++ = static_cast<unsigned char>(v >> 8);
    }
    if (bad & kBad) {
        out.resize(old);
        InvalidCharacter();
    }
    std::size_t pad = 0;
    while (pad < n && line[n - 1 - pad] == '=') ++pad;
    out.resize(out.size() - std::min(pad, out.size() - old));
    Breathe();
}

std::string DecodeBase64(std::string_view line) {
    std::string out;
    DecodeBase64To(out, line);
    return out;
}

// ---- uuencoding -------------------------------------------------------------

namespace {
char UUChar(unsigned v) {
    return v == 0 ? '`' : static_cast<char>(32 + v);
}
unsigned UUValue(char c) {
    if (c >= ' ' && c <= '_') return static_cast<unsigned>(c - 32);
    if (c == '`') return 0;
    InvalidCharacter();
}
}  // namespace

std::string EncodeUU(std::string_view bytes) {
    if (bytes.size() > 45) throw std::invalid_argument("EncodeUU: more than 45 bytes");
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(1 + (n * 4 + 2) / 3);
    out += UUChar(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; i += 3) {
        std::size_t r = std::min<std::size_t>(3, n - i);
        unsigned v = unsigned{b[i]} << 16;
        if (r > 1) v |= unsigned{b[i + 1]} << 8;
        if (r > 2) v |= b[i + 2];
        out += UUChar(v >> 18);
        out += UUChar((v >> 12) & 63);
        if (r > 1) out += UUChar((v >> 6) & 63);
        if (r > 2) out += UUChar(v & 63);
    }
    Breathe();
    return out;
}

std::string DecodeUU(std::string_view line) {
    if (line.empty()) return {};
    for (char c : line) UUValue(c);  // every character must be in the alphabet
    const std::size_t n = UUValue(line[0]);
    std::string out;
    out.reserve(n + 2);
    auto at = [&](std::size_t i) { return i < line.size() ? UUValue(line[i]) : 0u; };
    for (std::size_t i = 1; out.size() < n; i += 4) {
        unsigned v = (at(i) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
        out += static_cast<char>(v >> 16);
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v);
    }
    out.resize(n);
    Breathe();
    return out;
}

bool IsUUBegin(std::string_view line) {
    if (line.size() < 9) return false;
    static constexpr std::string_view kBegin = "BEGIN";
    for (std::size_t i = 0; i < kBegin.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (c != kBegin[i]) return false;
    }
    std::string_view rest = line.substr(5);
    while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= ' ') rest.remove_prefix(1);
    std::string_view mode = rest.substr(0, 3);
    return !mode.empty() &&
           std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string UUFileName(std::string_view line) {
    std::string_view rest = line.size() > 10 ? line.substr(10) : std::string_view();
    std::string_view name;
    if (!rest.empty() && rest.front() == '"') {
        std::size_t close = rest.find('"', 1);
        name = close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
    } else {
        name = rest.substr(0, rest.find(' '));
    }
    return std::string(Utf8Prefix(name, kTextLimit));
}

// ---- quoted-printable -------------------------------------------------------

std::string DecodeQPText(std::string_view text) {
    std::string out;
    DecodeQPLine(text, out);
    out.resize(std::min(out.size(), out.find_first_of("\r\n")));
    return std::string(Utf8Prefix(out, kTextLimit));
}

namespace {

// 0x80 in every byte of `w` that equals `c`, 0 in the others (exact, no
// carries between bytes).
constexpr std::uint64_t BytesEqual(std::uint64_t w, char c) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t x = w ^ (kOnes * static_cast<unsigned char>(c));
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// The first CR or LF in [p, end), or `end`.
const char* FindLineEnd(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; end - p >= 8; p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (const std::uint64_t m = BytesEqual(w, '\r') | BytesEqual(w, '\n'))
                return p + std::countr_zero(m) / 8;
        }
    }
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// The longest encoded line: a piece of 65 bytes, each escaped, and its "=".
constexpr std::size_t kMaxLine = TQuotedPrintable::kPieceLength * 3 + 1;

// Where the encoder writes its lines: Begin() gives room for one line of up
// to kMaxLine bytes and four bytes beyond; End() takes the line that ends at
// the given point.
class LineListSink {
  public:
    explicit LineListSink(std::vector<std::string>& lines) : lines_(lines) {}
    char* Begin() { return line_; }
    void End(const char* end) { lines_.emplace_back(line_, static_cast<std::size_t>(end - line_)); }

  private:
    std::vector<std::string>& lines_;
    char line_[kMaxLine + 4];
};

// Lines ending in CR LF, written straight into a text that grows in steps;
// the text is cut to what was written when the sink goes away, also when
// encoding stops with an exception.
class TextSink {
  public:
    explicit TextSink(std::string& out) : out_(out), used_(out.size()) {}
    ~TextSink() { out_.resize(used_); }
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    char* Begin() {
        if (out_.size() - used_ < kMaxLine + 6) out_.resize(used_ + kStep);
        return out_.data() + used_;
    }
    void End(char* end) {
        end[0] = '\r';
        end[1] = '\n';
        used_ = static_cast<std::size_t>(end + 2 - out_.data());
    }

  private:
    static constexpr std::size_t kStep = 1 << 14;
    std::string& out_;
    std::size_t used_;
};

// Writes one paragraph as lines: pieces of at most 65 bytes, each but the
// last with a soft break (RFC 2045 section 6.7 rules (3) and (5)).
template <class Sink>
void EncodeParagraph(std::string_view para, Sink& sink) {
    constexpr std::size_t kPiece = TQuotedPrintable::kPieceLength;
    for (;;) {
        char* const line = sink.Begin();
        if (para.size() < kPiece) {
            sink.End(EscapeQP(para, line));
            break;
        }
        // The piece ends before the last space among the 2nd to 66th bytes,
        // which then starts the next piece; without one it takes 65 bytes.
        const std::size_t reach = std::min(kPiece, para.size() - 1);
        const auto* space = static_cast<const char*>(memrchr(para.data() + 1, ' ', reach));
        const std::size_t cut = space ? static_cast<std::size_t>(space - para.data()) : kPiece;
        char* end = EscapeQP(para.substr(0, cut), line);
        *end++ = '=';
        sink.End(end);
        para.remove_prefix(cut);
    }
    Breathe();
}

// Quoted-printable encoding of `stream` from its start into `sink`.
template <class Sink>
void EncodeQP(TStream& stream, Sink& sink) {
    constexpr std::size_t kLimit = TQuotedPrintable::kParagraphBuffer - 1;
    stream.SetPosition(0);
    // Paragraphs are encoded where they lie in the read buffer; one that spans
    // reads is collected in the paragraph buffer first.
    char para[TQuotedPrintable::kParagraphBuffer];
    std::size_t paraSize = 0;
    char pendingEnd =
        0;  // the CR or LF that closed the last paragraph, while its partner may follow
    char buf[1 << 14];
    for (std::size_t got; (got = stream.Read(buf, sizeof buf)) > 0;) {
        const char* p = buf;
        const char* const end = p + got;
        while (p < end) {
            const char c = *p;
            if (c == '\r' || c == '\n') {
                if (pendingEnd && c != pendingEnd) {
                    pendingEnd = 0;  // second half of CR LF or LF CR
                } else {
                    EncodeParagraph({para, paraSize}, sink);
                    paraSize = 0;
                    pendingEnd = c;
                }
                ++p;
                continue;
            }
            pendingEnd = 0;
            const char* q = FindLineEnd(p, end);
            const auto run = static_cast<std::size_t>(q - p);
            if (paraSize + run > kLimit) ParagraphTooLarge();
            if (q < end && paraSize == 0) {
                EncodeParagraph({p, run}, sink);  // the whole paragraph lies in this read
                pendingEnd = *q;
                p = q + 1;
                continue;
            }
            std::memcpy(para + paraSize, p, run);
            paraSize += run;
            p = q;
        }
        Breathe();
    }
    if (paraSize > 0) EncodeParagraph({para, paraSize}, sink);
}

}  // namespace

void TQuotedPrintable::Encode() {
    // Room for about one line per 64 bytes, so the list rarely grows while filling.
    if (std::int64_t size = stream_.Size(); size > 0)
        lines_.reserve(lines_.size() + static_cast<std::size_t>(size / 64) + 1);
    LineListSink sink(lines_);
    EncodeQP(stream_, sink);
}

void TQuotedPrintable::EncodeTo(TStream& stream, std::string& out) {
    TextSink sink(out);
    EncodeQP(stream, sink);
}

void TQuotedPrintable::Decode() {
    constexpr std::size_t kLimit = kParagraphBuffer - 1;
    constexpr std::size_t kFlushAt = 1 << 16;
    std::string buf(kFlushAt + 4096, '\0');
    std::size_t used = 0;       // bytes decoded into `buf`
    std::size_t paraStart = 0;  // where the open paragraph starts; before it all is closed
    for (const std::string& line : lines_) {
        const std::size_t room = line.size() + kQPSlack + 2;
        if (used + room > buf.size()) {
            // Write the closed paragraphs and keep the open one.
            stream_.Write(buf.data(), paraStart);
            std::memmove(buf.data(), buf.data() + paraStart, used - paraStart);
            used -= paraStart;
            paraStart = 0;
            if (used + room > buf.size()) buf.resize(used + room);
        }
        char* const lineStart = buf.data() + used;
        bool soft = false;
        char* dst = DecodeQPLine(line, lineStart, soft);
        if (!soft && !(dst > lineStart && dst[-1] == '\x1A')) {
            *dst++ = '\r';
            *dst++ = '\n';
        }
        used = static_cast<std::size_t>(dst - buf.data());
        if (used - paraStart >= kLimit) {
            stream_.Write(buf.data(), paraStart);
            ParagraphTooLarge();
        }
        if (!soft) {
            paraStart = used;
            if (used >= kFlushAt) {
                stream_.Write(buf.data(), used);
                used = paraStart = 0;
            }
        }
        Breathe();
    }
    stream_.Write(buf.data(), used);
}

// ---- RFC 2047 encoded words -------------------------------------------------

namespace {

constexpr std::size_t kWordLength = 75;  // RFC 2047 section 2

// Base64 words "=?<charset>?B?...?=", one per payload, joined by a space.
std::string BWords(std::string_view charset, const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) {
        if (!out.empty()) out += ' ';
        out += "=?";
        out += charset;
        out += "?B?";
        EncodeBase64To(out, p);
        out += "?=";
    }
    return out;
}

std::size_t MaxPayload(std::string_view charset) {
    // Characters left for Base64 after "=?", the charset, "?B?" and "?=".
    std::size_t room = kWordLength - 2 - charset.size() - 3 - 2;
    return room / 4 * 3;
}

std::size_t Utf8CharLength(std::string_view text, std::size_t i) {
    std::size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80 && n < 4)
        ++n;
    return n;
}

std::string EncodeIso2022Jp(std::string_view text) {
    static constexpr std::string_view kCharset = "ISO-2022-JP";
    const std::size_t max = MaxPayload(kCharset);
    std::vector<std::string> payloads;
    std::string utf8;
    if (ToUtf8(kCharset, text, utf8) == CharsetResult::Ok) {
        // Whole characters per word, each word starting and ending in ASCII.
        std::size_t i = 0;
        std::string best, trial;
        while (i < utf8.size()) {
            std::size_t end = i;
            best.clear();
            while (end < utf8.size()) {
                std::size_t next = end + Utf8CharLength(utf8, end);
                FromUtf8(kCharset, std::string_view(utf8).substr(i, next - i), trial);
                if (trial.size() > max && end > i) break;
                best = trial;
                end = next;
            }
            payloads.push_back(best);
            i = end;
        }
    } else {
        for (std::size_t i = 0; i < text.size(); i += max)
            payloads.emplace_back(text.substr(i, max));
    }
    return BWords(kCharset, payloads);
}

struct Word {
    std::size_t end = 0;  // just after the closing "?="
    bool raw = false;     // could not be decoded: keep its text
    std::string charset;
    std::string bytes;
};

// Parses the encoded word starting at `s` ("=?"); false when it is not closed.
bool ParseWord(std::string_view text, std::size_t s, Word& w) {
    std::size_t q1 = text.find('?', s + 2);
    if (q1 == std::string_view::npos || q1 + 1 >= text.size()) return false;
    w.charset.assign(text.substr(s + 2, q1 - s - 2));
    if (text[q1 + 1] == '=') {  // "=?charset?=": no encoding, no data
        w.end = q1 + 2;
        return true;
    }
    const char letter = text[q1 + 1];
    if (q1 + 2 >= text.size() || text[q1 + 2] != '?') {
        std::size_t e = text.find("?=", q1 + 1);
        if (e == std::string_view::npos) return false;
        w.end = e + 2;
        return true;
    }
    const std::size_t data = q1 + 3;
    std::size_t e = text.find("?=", data);
    if (e == std::string_view::npos) return false;
    w.end = e + 2;
    std::string_view payload = text.substr(data, e - data);
    if (letter == 'B' || letter == 'b') {
        try {
            w.bytes = DecodeBase64(payload);
        } catch (const EMessageParserError&) {
            w.raw = true;
        }
    } else if (letter == 'Q' || letter == 'q') {
        std::string p(payload);
        std::replace(p.begin(), p.end(), '_', ' ');  // RFC 2047 section 4.2 (2)
        w.bytes = DecodeQPText(p);
    }
    return true;
}

bool SameCharset(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto up = [](char c) {
                   return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
               };
               return up(x) == up(y);
           });
}

}  // namespace

std::string EncodeWord(std::string_view text) {
    if (!text.empty() && text[0] == '\x1B') return EncodeIso2022Jp(text);
    if (IsAscii(text)) return std::string(text);
    static constexpr std::string_view kCharset = "UTF-8";
    const std::size_t max = MaxPayload(kCharset);
    std::vector<std::string> payloads;
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view chunk = Utf8Prefix(rest, max);
        payloads.emplace_back(chunk);
        rest.remove_prefix(chunk.size());
    }
    return BWords(kCharset, payloads);
}

std::string DecodeWords(std::string_view text) {
    std::string out, converted;
    bool pending = false;  // a decoded word waits in `charset`/`bytes`
    std::string charset, bytes;
    auto flush = [&] {
        if (!pending) return;
        ToUtf8(charset, bytes, converted);  // an unknown charset keeps the bytes
        out += converted;
        pending = false;
    };
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t pos = 0;
    for (;;) {
        std::size_t s = text.find("=?", pos);
        Word w;
        if (s == std::string_view::npos || !ParseWord(text, s, w)) {
            flush();
            out += text.substr(pos, s == std::string_view::npos ? std::string_view::npos : s - pos);
            break;
        }
        std::string_view between = text.substr(pos, s - pos);
        bool adjacent = pending && !w.raw && std::all_of(between.begin(), between.end(), isSpace);
        if (!adjacent) {
            flush();
            out += between;
        }
        if (w.raw) {
            out += text.substr(s, w.end - s);
        } else if (pending && SameCharset(charset, w.charset)) {
            bytes += w.bytes;
        } else {
            flush();
            charset = std::move(w.charset);
            bytes = std::move(w.bytes);
            pending = true;
        }
        pos = w.end;
        if (out.size() > 4 * kTextLimit) break;  // enough to fill the result
    }
    flush();
    return std::string(Utf8Prefix(out, kTextLimit));
}

}  // namespace zp
