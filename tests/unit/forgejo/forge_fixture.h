#pragma once
// A fake Forgejo on 127.0.0.1 over HTTPS that the client under test trusts.

#include <gtest/gtest.h>

#include "support/fake_forgejo_api.h"
#include "support/scoped_env.h"

namespace orvak::forgejo {

class ForgeTest : public ::testing::Test {
protected:
    ForgeTest() {
        env_.set("SSL_CERT_FILE", forge_.caPath()).unset("SSL_CERT_DIR");
        for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
            env_.unset(proxy);
        }
    }

    testing::FakeForgejoApi forge_{"tok"};
    testing::ScopedEnv env_;
};

}  // namespace orvak::forgejo
