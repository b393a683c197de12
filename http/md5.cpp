/*
 * Computes an MD5 digest and returns it as lowercase hexadecimal text. GetMD5 drives one fresh
 * object: Update buffers input into 64-byte blocks and runs Transform on each full block, and
 * Final appends the padding and the bit length and then formats the four state words. Update keeps
 * the total length in bits across calls in m_count, and Final relies on it to size the padding.
 * Transform expands each block into sixteen little-endian words and applies the four rounds
 * through FF, GG, HH and II.
 */
#include "http/md5.h"

#include <cstring>

namespace {

// shift amounts of the four rounds
const unsigned int S11 = 7, S12 = 12, S13 = 17, S14 = 22;
const unsigned int S21 = 5, S22 = 9, S23 = 14, S24 = 20;
const unsigned int S31 = 4, S32 = 11, S33 = 16, S34 = 23;
const unsigned int S41 = 6, S42 = 10, S43 = 15, S44 = 21;

// Only the first byte is set and the rest are zero; Final feeds 1 to 64 bytes of this table, so
// the message always gains one set bit followed by zeros.
const unsigned char PADDING[64] = {0x80};

}  // namespace

// A local object per call, so each call starts from the initial state and calls never share
// buffered bytes.
std::string CMD5Checksum::GetMD5(unsigned char* data, unsigned int length) {
    CMD5Checksum checksum;
    checksum.Update(data, length);
    return checksum.Final();
}

// The bit count starts at zero and the four state words start at the algorithm's fixed initial
// values.
CMD5Checksum::CMD5Checksum() {
    memset(m_buffer, 0, sizeof(m_buffer));
    m_count[0] = 0;
    m_count[1] = 0;
    m_md5[0] = 0x67452301;
    m_md5[1] = 0xefcdab89;
    m_md5[2] = 0x98badcfe;
    m_md5[3] = 0x10325476;
}

CMD5Checksum::~CMD5Checksum() {}

// n must stay within 1..31, because a shift by 32 is undefined; every shown caller passes one of
// the S constants, which lie between 4 and 23.
unsigned int CMD5Checksum::RotateLeft(unsigned int x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The four round steps share one shape: add the round's mixing function, the message word x and
// the constant t to a, rotate left by s, then add b.
void CMD5Checksum::FF(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                      unsigned int s, unsigned int t) {
    a += ((b & c) | (~b & d)) + x + t;
    a = RotateLeft(a, static_cast<int>(s)) + b;
}

void CMD5Checksum::GG(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                      unsigned int s, unsigned int t) {
    a += ((b & d) | (c & ~d)) + x + t;
    a = RotateLeft(a, static_cast<int>(s)) + b;
}

void CMD5Checksum::HH(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                      unsigned int s, unsigned int t) {
    a += (b ^ c ^ d) + x + t;
    a = RotateLeft(a, static_cast<int>(s)) + b;
}

void CMD5Checksum::II(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                      unsigned int s, unsigned int t) {
    a += (c ^ (b | ~d)) + x + t;
    a = RotateLeft(a, static_cast<int>(s)) + b;
}

// Reads little-endian: bytes 01 02 03 04 become 0x04030201. Only whole groups of four are
// converted, so trailing bytes of a length that is not a multiple of 4 are ignored.
void CMD5Checksum::ByteToDWord(unsigned int* output, const unsigned char* input, unsigned int length) {
    for (unsigned int i = 0, j = 0; j + 3 < length; ++i, j += 4) {
        output[i] = static_cast<unsigned int>(input[j]) | (static_cast<unsigned int>(input[j + 1]) << 8) |
                    (static_cast<unsigned int>(input[j + 2]) << 16) |
                    (static_cast<unsigned int>(input[j + 3]) << 24);
    }
}

// The inverse of ByteToDWord: each word is written low byte first, one word per four output bytes.
void CMD5Checksum::DWordToByte(unsigned char* output, const unsigned int* input, unsigned int length) {
    for (unsigned int i = 0, j = 0; j + 3 < length; ++i, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// Works on copies of the state words and adds them back only at the end, so the state changes only
// after all 64 steps have run.
void CMD5Checksum::Transform(unsigned char block[64]) {
    unsigned int a = m_md5[0], b = m_md5[1], c = m_md5[2], d = m_md5[3];
    unsigned int x[16];
    ByteToDWord(x, block, 64);

    // round 1
    FF(a, b, c, d, x[0], S11, 0xd76aa478);
    FF(d, a, b, c, x[1], S12, 0xe8c7b756);
    FF(c, d, a, b, x[2], S13, 0x242070db);
    FF(b, c, d, a, x[3], S14, 0xc1bdceee);
    FF(a, b, c, d, x[4], S11, 0xf57c0faf);
    FF(d, a, b, c, x[5], S12, 0x4787c62a);
    FF(c, d, a, b, x[6], S13, 0xa8304613);
    FF(b, c, d, a, x[7], S14, 0xfd469501);
    FF(a, b, c, d, x[8], S11, 0x698098d8);
    FF(d, a, b, c, x[9], S12, 0x8b44f7af);
    FF(c, d, a, b, x[10], S13, 0xffff5bb1);
    FF(b, c, d, a, x[11], S14, 0x895cd7be);
    FF(a, b, c, d, x[12], S11, 0x6b901122);
    FF(d, a, b, c, x[13], S12, 0xfd987193);
    FF(c, d, a, b, x[14], S13, 0xa679438e);
    FF(b, c, d, a, x[15], S14, 0x49b40821);

    // round 2
    GG(a, b, c, d, x[1], S21, 0xf61e2562);
    GG(d, a, b, c, x[6], S22, 0xc040b340);
    GG(c, d, a, b, x[11], S23, 0x265e5a51);
    GG(b, c, d, a, x[0], S24, 0xe9b6c7aa);
    GG(a, b, c, d, x[5], S21, 0xd62f105d);
    GG(d, a, b, c, x[10], S22, 0x02441453);
    GG(c, d, a, b, x[15], S23, 0xd8a1e681);
    GG(b, c, d, a, x[4], S24, 0xe7d3fbc8);
    GG(a, b, c, d, x[9], S21, 0x21e1cde6);
    GG(d, a, b, c, x[14], S22, 0xc33707d6);
    GG(c, d, a, b, x[3], S23, 0xf4d50d87);
    GG(b, c, d, a, x[8], S24, 0x455a14ed);
    GG(a, b, c, d, x[13], S21, 0xa9e3e905);
    GG(d, a, b, c, x[2], S22, 0xfcefa3f8);
    GG(c, d, a, b, x[7], S23, 0x676f02d9);
    GG(b, c, d, a, x[12], S24, 0x8d2a4c8a);

    // round 3
    HH(a, b, c, d, x[5], S31, 0xfffa3942);
    HH(d, a, b, c, x[8], S32, 0x8771f681);
    HH(c, d, a, b, x[11], S33, 0x6d9d6122);
    HH(b, c, d, a, x[14], S34, 0xfde5380c);
    HH(a, b, c, d, x[1], S31, 0xa4beea44);
    HH(d, a, b, c, x[4], S32, 0x4bdecfa9);
    HH(c, d, a, b, x[7], S33, 0xf6bb4b60);
    HH(b, c, d, a, x[10], S34, 0xbebfbc70);
    HH(a, b, c, d, x[13], S31, 0x289b7ec6);
    HH(d, a, b, c, x[0], S32, 0xeaa127fa);
    HH(c, d, a, b, x[3], S33, 0xd4ef3085);
    HH(b, c, d, a, x[6], S34, 0x04881d05);
    HH(a, b, c, d, x[9], S31, 0xd9d4d039);
    HH(d, a, b, c, x[12], S32, 0xe6db99e5);
    HH(c, d, a, b, x[15], S33, 0x1fa27cf8);
    HH(b, c, d, a, x[2], S34, 0xc4ac5665);

    // round 4
    II(a, b, c, d, x[0], S41, 0xf4292244);
    II(d, a, b, c, x[7], S42, 0x432aff97);
    II(c, d, a, b, x[14], S43, 0xab9423a7);
    II(b, c, d, a, x[5], S44, 0xfc93a039);
    II(a, b, c, d, x[12], S41, 0x655b59c3);
    II(d, a, b, c, x[3], S42, 0x8f0ccc92);
    II(c, d, a, b, x[10], S43, 0xffeff47d);
    II(b, c, d, a, x[1], S44, 0x85845dd1);
    II(a, b, c, d, x[8], S41, 0x6fa87e4f);
    II(d, a, b, c, x[15], S42, 0xfe2ce6e0);
    II(c, d, a, b, x[6], S43, 0xa3014314);
    II(b, c, d, a, x[13], S44, 0x4e0811a1);
    II(a, b, c, d, x[4], S41, 0xf7537e82);
    II(d, a, b, c, x[11], S42, 0xbd3af235);
    II(c, d, a, b, x[2], S43, 0x2ad7d2bb);
    II(b, c, d, a, x[9], S44, 0xeb86d391);

    m_md5[0] += a;
    m_md5[1] += b;
    m_md5[2] += c;
    m_md5[3] += d;
}

void CMD5Checksum::Update(unsigned char* input, unsigned int length) {
    // bytes already waiting in the block buffer
    unsigned int index = (m_count[0] >> 3) & 0x3F;
    // Shifting left by 3 drops the top three bits of length; the next lines add them to the high
    // word, and an unsigned wrap of the low word is detected as a carry.
    unsigned int bits = length << 3;
    m_count[0] += bits;
    if (m_count[0] < bits) {
        ++m_count[1];
    }
    m_count[1] += length >> 29;

    unsigned int partLength = 64 - index;
    unsigned int i = 0;
    // Example: with 60 bytes waiting and length 10, partLength is 4. Those 4 bytes complete the
    // buffered block, which is transformed; no further full block fits; and the remaining 6 bytes
    // go to the start of the buffer.
    if (length >= partLength) {
        memcpy(&m_buffer[index], input, partLength);
        Transform(m_buffer);
        // Full blocks are transformed straight from input without being copied into m_buffer.
        for (i = partLength; i + 63 < length; i += 64) {
            Transform(&input[i]);
        }
        index = 0;
    }
    if (length > i) {
        memcpy(&m_buffer[index], &input[i], length - i);
    }
}

std::string CMD5Checksum::Final() {
    unsigned char bits[8];
    // The length is captured before padding, because the Update calls below add to m_count.
    DWordToByte(bits, m_count, 8);
    // pad to 56 bytes modulo 64, then the 64-bit length
    unsigned int index = (m_count[0] >> 3) & 0x3f;
    // Pads so that the byte count is 56 mod 64, leaving room for the 8 length bytes. Example:
    // index 10 gives 46, and index 60 gives 60, which spills into a second block.
    unsigned int padLength = (index < 56) ? (56 - index) : (120 - index);
    Update(const_cast<unsigned char*>(PADDING), padLength);
    Update(bits, 8);

    unsigned char digest[16];
    DWordToByte(digest, m_md5, 16);
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    // Two characters per byte, high nibble first, giving 32 characters for the 16 digest bytes.
    for (unsigned char byte : digest) {
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0x0f]);
    }
    return text;
}
