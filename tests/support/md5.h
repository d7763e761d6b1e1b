// MD5 of a buffer as lower-case hex, by OpenSSL (link OpenSSL::Crypto).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

inline std::string Md5Hex(const void* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

inline std::string Md5Hex(const std::vector<uint8_t>& data) {
    return Md5Hex(data.data(), data.size());
}

}  // namespace kvtest
