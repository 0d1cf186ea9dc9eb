/*
 * Checks the small text helpers around HTTP requests: escaping, trimming of addresses, shortening
 * of ids and the wording of transport failures. They are called directly with strings or enum
 * values and compared with exact results, so no server or network is needed. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "http.hpp"
#include "provision.hpp"

namespace {

// Escaping works on bytes, not characters, and writes upper-case hex digits: the two bytes of the
// accented letter in caf\xC3\xA9 become %C3%A9. A percent sign is escaped as well, so text that is
// already escaped would be escaped again.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The case with a zero byte gives its length, 3, since a string built from the bare literal
    // would end at that byte.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"ABCDEFG-HIJKLMN-OPQRSTU", "ABCDEFG-HIJKLMN-OPQRSTU"},
        {"a b", "a%20b"},
        {"a/b", "a%2Fb"},
        {"..", ".."},
        {"%", "%25"},
        {"+?#&=:;@", "%2B%3F%23%26%3D%3A%3B%40"},
        {"\\", "%5C"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"\r\n", "%0D%0A"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::percent_encode(c.in), c.out) << c.in;
}

// Slashes go only from the end, so the double one inside "/a//b/" stays. A text of nothing but
// slashes becomes empty, and a backslash does not count as a slash.
TEST(TrimTrailingSlashes, RemovesAllOfThemAndNothingElse) {
    EXPECT_EQ(http::trim_trailing_slashes("http://127.0.0.1:8384"), "http://127.0.0.1:8384");
    EXPECT_EQ(http::trim_trailing_slashes("http://127.0.0.1:8384/"), "http://127.0.0.1:8384");
    EXPECT_EQ(http::trim_trailing_slashes("http://127.0.0.1:8384///"), "http://127.0.0.1:8384");
    EXPECT_EQ(http::trim_trailing_slashes("/a//b/"), "/a//b");
    EXPECT_EQ(http::trim_trailing_slashes("///"), "");
    EXPECT_EQ(http::trim_trailing_slashes("C:/Data\\"), "C:/Data\\");
}

// Up to 16 characters stay as they are. From 17 on, the first seven and the last seven are kept
// with an ellipsis between them, so "0123456789abcdefg" loses only "789".
TEST(ShortId, CutsBetweenCharactersBeyondSixteen) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The limit counts characters, not bytes. Sixteen two-byte letters take 32 bytes and stay
    // whole, while the text with xyz has 17 characters in 31 bytes and is cut.
    const Case cases[] = {
        {"AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH", "AAAAAAA\u2026HHHHHHH"},
        {"0123456789abcdef", "0123456789abcdef"},
        {"0123456789abcdefg", "0123456\u2026abcdefg"},
        {"", ""},
        // Two-byte characters are never split.
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9xyz\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::short_id(c.in), c.out) << c.in;
}

// Kinds without a sentence are shown by their enumerator name. Http is the exception, written
// "HTTP".
TEST(TransportDetail, NamesThreeKindsInWordsAndTheRestByName) {
    using K = http::TransportKind;
    EXPECT_EQ(provision::transport_detail(K::Dns), "could not resolve server host");
    EXPECT_EQ(provision::transport_detail(K::ConnectionFailed), "connection refused/failed");
    EXPECT_EQ(provision::transport_detail(K::Io), "network I/O error");
    EXPECT_EQ(provision::transport_detail(K::InvalidUrl), "InvalidUrl");
    EXPECT_EQ(provision::transport_detail(K::UnknownScheme), "UnknownScheme");
    EXPECT_EQ(provision::transport_detail(K::TooManyRedirects), "TooManyRedirects");
    EXPECT_EQ(provision::transport_detail(K::BadStatus), "BadStatus");
    EXPECT_EQ(provision::transport_detail(K::BadHeader), "BadHeader");
    EXPECT_EQ(provision::transport_detail(K::InsecureRequestHttpsOnly), "InsecureRequestHttpsOnly");
    EXPECT_EQ(provision::transport_detail(K::InvalidProxyUrl), "InvalidProxyUrl");
    EXPECT_EQ(provision::transport_detail(K::ProxyConnect), "ProxyConnect");
    EXPECT_EQ(provision::transport_detail(K::ProxyUnauthorized), "ProxyUnauthorized");
    EXPECT_EQ(provision::transport_detail(K::Http), "HTTP");
}

}  // namespace
