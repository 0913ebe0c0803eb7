// What open62541's static library for Windows calls and mingw-w64's
// libraries do not hold: SecureZeroMemory, which the Windows headers make
// an inline of RtlSecureZeroMemory and no import library exports. The
// stack wipes its keys and nonces with it.
#include <cstddef>

extern "C" void* SecureZeroMemory(void* bytes, std::size_t size) {
    volatile unsigned char* at = static_cast<unsigned char*>(bytes);
    while (size-- > 0) {
        *at++ = 0; // volatile: never optimised away
    }
    return bytes;
}
