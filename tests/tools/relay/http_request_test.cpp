// The relay's HTTP head parsing and query decoding.

#include "tools/relay/http_request.h"
#include "tools/relay/pairing_broker.h"

#include <gtest/gtest.h>

namespace {

using namespace zib::relay;

// Parses request heads and their parts from literal text, with no socket involved. A good head
// gives method, path, decoded query and headers, and a malformed one gives an empty result rather
// than a partly filled request. The first test follows one head through all of these, including a
// doubled slash, a repeated parameter and a header looked up in another case. The others take
// query decoding, pairing codes and content types one by one.
TEST(HttpRequestTest, ParsesAWellFormedHead) {
    const auto request =
        parseHttpHead("GET //v0/pairing/ABCDEF?pubkey=a%2Bb%2F%3D&name=Work+Laptop&name=x HTTP/1.1\r\n"
                      "Host: 127.0.0.1\r\nUpgrade:  WebSocket \r\nConnection: keep-alive, Upgrade");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, QStringLiteral("/v0/pairing/ABCDEF"));
    EXPECT_EQ(request->query.at(QStringLiteral("pubkey")), QStringLiteral("a+b/="));
    EXPECT_EQ(request->query.at(QStringLiteral("name")), QStringLiteral("Work Laptop")); // the first one
    EXPECT_EQ(request->header("upgrade"), "WebSocket");
    EXPECT_TRUE(request->isWebSocketUpgrade());
}

TEST(HttpRequestTest, RefusesMalformedHeads) {
    // Each head breaks one rule, so a failure points at the check that was lost.
    for (const char* head : {
             "",
             "GET /v0/ws",                        // no version
             "GET v0/ws HTTP/1.1",                // target not a path
             "GET /v0/ws HTTP/2",                 // not HTTP/1.x
             "GET  /v0/ws HTTP/1.1",              // two spaces
             "G(T /v0/ws HTTP/1.1",               // method not a token
             "GET /v0/ws HTTP/1.1\nHost: a",      // bare line feed
             "GET /v0/ws HTTP/1.1\r\nHost : a",   // space before the colon
             "GET /v0/ws HTTP/1.1\r\n folded: a", // folded line
             "GET /v0/ws HTTP/1.1\r\nno colon here",
         }) {
        EXPECT_FALSE(parseHttpHead(head)) << head;
    }
}

TEST(HttpRequestTest, DecodesQueriesAsFormData) {
    // %C3%B6 is one character in two bytes, so the escapes must be undone before the bytes are
    // read as UTF-8. A plus sign becomes a space.
    const auto query = decodeQuery("device_id=h%C3%B6st&empty=&bare&name=%E2%9C%93+ok");
    EXPECT_EQ(query.at(QStringLiteral("device_id")), QStringLiteral("h\u00f6st"));
    // Qt treats null and empty strings as equal, so this checks only that the value is empty.
    EXPECT_EQ(query.at(QStringLiteral("empty")), QString());
    EXPECT_TRUE(query.contains(QStringLiteral("bare")));
    EXPECT_EQ(query.at(QStringLiteral("name")), QStringLiteral("\u2713 ok"));
}

TEST(HttpRequestTest, PairingCodesAreSixLettersWithoutIAndO) {
    EXPECT_TRUE(isPairingCode(QStringLiteral("ABCDEF")));
    EXPECT_TRUE(isPairingCode(QStringLiteral("ZZZZZZ")));
    for (const char* code : {"ABCDE", "ABCDEFG", "ABCDEI", "OBCDEF", "abcdef", "ABC-DE", "ABCDE1"}) {
        EXPECT_FALSE(isPairingCode(QString::fromLatin1(code))) << code;
    }
}

TEST(HttpRequestTest, OnlyJsonCountsAsJsonContentType) {
    using zib::relay::isJsonContentType;
    // Case, surrounding spaces and parameters after the semicolon do not matter.
    for (const char* json : {"application/json", "Application/JSON", " application/json ; charset=utf-8"}) {
        EXPECT_TRUE(isJsonContentType(json)) << json;
    }
    // The last two begin with "application/json", so comparing only the beginning would wrongly
    // accept them.
    for (const char* other : {"", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data",
                              "application/jsonp", "application/json-seq"}) {
        EXPECT_FALSE(isJsonContentType(other)) << other;
    }
}

} // namespace
