// MD5 message digest (RFC 1321), given as 32 lower-case hexadecimal digits.
#pragma once

#include <iosfwd>
#include <string>

class MD5 {
public:
    MD5();
    explicit MD5(const std::string& text);
    void update(const unsigned char* input, unsigned int length);
    void update(const char* input, unsigned int length);
    MD5& finalize();
    std::string hexdigest() const;  // empty until finalized
    friend std::ostream& operator<<(std::ostream& out, MD5 md5);

private:
    static constexpr unsigned int kBlockSize = 64;

    void init();
    void transform(const unsigned char block[kBlockSize]);
    static void decode(unsigned int output[], const unsigned char input[], unsigned int len);
    static void encode(unsigned char output[], const unsigned int input[], unsigned int len);
    static unsigned int rotate_left(unsigned int x, int n);
    static unsigned int F(unsigned int x, unsigned int y, unsigned int z);
    static unsigned int G(unsigned int x, unsigned int y, unsigned int z);
    static unsigned int H(unsigned int x, unsigned int y, unsigned int z);
    static unsigned int I(unsigned int x, unsigned int y, unsigned int z);
    static void FF(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                   unsigned int s, unsigned int ac);
    static void GG(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                   unsigned int s, unsigned int ac);
    static void HH(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                   unsigned int s, unsigned int ac);
    static void II(unsigned int& a, unsigned int b, unsigned int c, unsigned int d, unsigned int x,
                   unsigned int s, unsigned int ac);

    bool finalized;
    unsigned char buffer[kBlockSize];  // bytes of the current, incomplete block
    unsigned int count[2];             // bits digested, modulo 2^64, low word first
    unsigned int state[4];             // chaining values A, B, C, D
    unsigned char digest[16];
};

// The MD5 of all bytes of str, NUL bytes included.
std::string md5(std::string str);
