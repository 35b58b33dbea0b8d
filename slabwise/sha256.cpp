/*
 * Feeds bytes through one OpenSSL digest context and gives out its digest once; failed_ is set by
 * any failing step and by finishing, after which addData does nothing and result returns empty.
 */
#include "slabwise/sha256.h"

#include <openssl/evp.h>

namespace slabwise {

struct Sha256::Context {
    // Null when the allocation fails: the constructor checks for that, and EVP_MD_CTX_free accepts
    // it.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    failed_ = context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::addData(const void* data, std::size_t size) {
    if (!failed_ && size > 0) failed_ = EVP_DigestUpdate(context_->ctx, data, size) != 1;
}

QByteArray Sha256::result() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (failed_ || EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1 || length != 32) {
        failed_ = true;
        return {};
    }
    failed_ = true;  // finished: a second result is no digest of anything
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<qsizetype>(length));
}

}  // namespace slabwise
