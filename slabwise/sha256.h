// SHA-256 through OpenSSL's libcrypto, which uses the processor's hash instructions: the
// dumps of fixed discs are hashed several times per move and run to gigabytes.
#pragma once

#include <cstddef>
#include <memory>

#include <QByteArray>

namespace slabwise {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const void* data, std::size_t size);
    // The 32-byte digest; empty when the library failed (which never matches a digest).
    QByteArray result();

private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};

}  // namespace slabwise
