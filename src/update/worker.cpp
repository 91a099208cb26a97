#include "update/worker.h"

#include <cstdio>

std::atomic<int32_t> progress{0};
std::atomic<uint8_t> finished{0};
char id[kIdBytes];

char* bytesToHexString(char* out, unsigned char* in, int count) {
    for (int i = 0; i < count; i++) std::snprintf(out + 2 * i, 3, "%02X", in[i]);
    return out;
}
