#pragma once
// Files the user may not change, for tests of what refuses to write them: a stream factory
// that reports every file as locked, and a guard that installs a factory for one scope.

#include "core/foundation/StreamFactory.h"

namespace lgtest {

class CLockedFactory : public CStreamFactoryMac {
public:
    bool IsLocked(const CFileSpec&) override { return true; }
};

/// Installs the factory as gStreamFactory until the guard goes.
struct sFactorySwap {
    CStreamFactory* saved = gStreamFactory;
    explicit sFactorySwap(CStreamFactory* factory) { gStreamFactory = factory; }
    ~sFactorySwap() { gStreamFactory = saved; }
    sFactorySwap(const sFactorySwap&) = delete;
    sFactorySwap& operator=(const sFactorySwap&) = delete;
};

}  // namespace lgtest
