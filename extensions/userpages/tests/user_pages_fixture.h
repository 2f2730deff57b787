#pragma once
// The user pages through the bridge against a throwaway installation, for the
// command tests: the handler's settings, the page every refusal shows, and
// requests run as a logged-in user.
#include <string>

#include <gtest/gtest.h>

#include "bridge/extension_abi.h"
#include "common/user_tree.h"
#include "extensions/testing/installation.h"
#include "extensions/userpages/user_pages.h"

namespace kovax::userpages {

using bridge::testing::FakeRequest;
using kovax::testing::TestInstallation;

inline constexpr char kFailed[] = "<p>failed</p>";

class UserPagesFixture : public ::testing::Test {
protected:
    UserPagesFixture() { TestInstallation::Write(JoinPath(install.DataDir(), "failed.htm"), kFailed); }

    // The answer; its status stays in `last`.
    FakeRequest Run(FakeRequest request, const std::string& as = "taro") {
        request.remoteUser = as;
        last = install.Run(request, [this](bridge::HandlerContext& r, int32_t& headerLength) {
            return HandleUserPages(r, headerLength, config, options);
        });
        return request;
    }
    FakeRequest Get(const std::string& query, const std::string& as = "taro") {
        return Run(FakeRequest::Get(query), as);
    }
    FakeRequest Post(const std::string& body) { return Run(FakeRequest::Post(body, body.size())); }

    TestInstallation install;
    SharedConfig config;
    UserPagesOptions options;
    std::string userDir;
    uint32_t last = 0;
};

}  // namespace kovax::userpages
