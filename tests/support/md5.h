// MD5 of a buffer as lower-case hex, by OpenSSL (link OpenSSL::Crypto).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// MD5 over pieces given one after the other.
class TMd5 {
public:
    TMd5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~TMd5() { EVP_MD_CTX_free(ctx_); }
    TMd5(const TMd5&) = delete;
    TMd5& operator=(const TMd5&) = delete;
    void add(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // The digest as lower-case hex; ends the hashing.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        static const char* digits = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }

private:
    EVP_MD_CTX* ctx_;
};

inline std::string Md5Hex(const void* data, size_t size) {
    TMd5 md5;
    md5.add(data, size);
    return md5.hex();
}

inline std::string Md5Hex(const std::vector<uint8_t>& data) {
    return Md5Hex(data.data(), data.size());
}

}  // namespace kvtest
