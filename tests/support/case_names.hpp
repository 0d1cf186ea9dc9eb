// Names for the cases of value-parameterised suites, so test lists show what each case
// is rather than the bytes of its parameter.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// The case's index, then the text with every run of other characters than ASCII letters
// and digits as one '_' (about 48 characters kept): "3_ends_with_lf". A text without
// letters or digits is spelled in hex ("15_5B" for "["), an empty one as "0_empty". The
// index keeps names unique when texts differ only in what is dropped.
inline std::string case_name(std::size_t index, std::string_view text) {
    const std::string head = std::to_string(index);
    std::string out = head;
    bool gap = true;
    for (unsigned char c : text) {
        if (out.size() >= 48) break;
        const bool word = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!word) {
            gap = true;
            continue;
        }
        if (gap) out += '_';
        gap = false;
        out += static_cast<char>(c);
    }
    if (out.size() > head.size()) return out;
    if (text.empty()) return out + "_empty";
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '_';
    for (unsigned char c : text.substr(0, 16)) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

// A name generator from a projection of the parameter to its most telling text:
//   INSTANTIATE_TEST_SUITE_P(X, Y, Values(...), named_by(&Case::input));
template <class Project>
auto named_by(Project project) {
    return [project](const auto& info) { return case_name(info.index, std::invoke(project, info.param)); };
}

// For tables whose rows carry their own `name`.
struct ParamName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return info.param.name;
    }
};

}  // namespace testsupport
