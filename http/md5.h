// MD5 message digest (RFC 1321) as lowercase hexadecimal text.
#pragma once

#include <string>

// State lives in the object between Update calls; Final pads that state, so one object yields a
// single digest. Update and Final are protected, so outside code reaches them only through GetMD5.
class CMD5Checksum {
public:
    // The digest of length bytes at data: 32 lowercase hexadecimal characters.
    static std::string GetMD5(unsigned char* data, unsigned int length);

    CMD5Checksum();
    virtual ~CMD5Checksum();

protected:
    void Update(unsigned char* input, unsigned int length);
    std::string Final();
    void Transform(unsigned char block[64]);

    unsigned int RotateLeft(unsigned int x, int n);
    void FF(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x, unsigned int s,
            unsigned int t);
    void GG(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x, unsigned int s,
            unsigned int t);
    void HH(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x, unsigned int s,
            unsigned int t);
    void II(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x, unsigned int s,
            unsigned int t);
    void ByteToDWord(unsigned int* output, const unsigned char* input, unsigned int length);
    void DWordToByte(unsigned char* output, const unsigned int* input, unsigned int length);

private:
    // The partial block, whose fill level follows from m_count.
    unsigned char m_buffer[64];
    // Total input length in bits: word 0 holds the low 32 bits and word 1 the high ones.
    unsigned int m_count[2];
    // The running state words, which Transform adds into after each block.
    unsigned int m_md5[4];
};
