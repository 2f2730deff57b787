// The request decoder on arbitrary GET and POST input, URL-encoded or multipart,
// with the body split arbitrarily between already received bytes and reads; the
// decoded parameters then go through the parameter file and back by name.
//
// Input: byte 0 chooses GET (even) or POST (odd); byte 1 the share of the body
// already received; byte 2 the largest piece one read returns; the rest is the
// query or the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "bridge/parameter_file.h"
#include "bridge/request_decoder.h"
#include "bridge/testing/fake_request.h"

namespace {

const std::string& WorkDirectory() {
    static const std::string dir = [] {
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/kovax-fuzz-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        return tmpl;
    }();
    return dir;
}

bool HasControlByte(const std::string& name) {
    for (const char c : name) {
        if (static_cast<unsigned char>(c) <= 8) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kovax::bridge::testing::FakeRequest;
    if (size < 3) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
    FakeRequest request;
    if (data[0] % 2 == 0) {
        request = FakeRequest::Get(input);
    } else {
        request = FakeRequest::Post(input, input.size() * data[1] / 255, size_t{data[2]} + 1);
    }
    const std::string& work = WorkDirectory();
    const std::string uploads = work + "/uploadtemp";

    std::vector<kovax::bridge::Parameter> parameters;
    if (kovax::bridge::DecodeRequest(request, {uploads}, parameters)) {
        for (const auto& p : parameters) {
            if (p.name.size() > kovax::bridge::kMaxParameterName) std::abort();
        }
        const std::string file = work + "/VZfuzz";
        if (!kovax::bridge::WriteParameterFile(parameters, file)) std::abort();
        // With at most a window of parameters, a name finds its first value.
        if (parameters.size() <= kovax::bridge::kWindowSlots) {
            std::map<std::string, std::string> first;
            for (const auto& p : parameters) first.emplace(p.name, p.value);
            kovax::bridge::ParameterWindow window;
            if (!window.Open(file, static_cast<uint32_t>(parameters.size()))) std::abort();
            for (const auto& [name, value] : first) {
                if (!HasControlByte(name) && window.Get(name) != value) std::abort();
            }
        }
        ::unlink(file.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(uploads, ec);
    return 0;
}
