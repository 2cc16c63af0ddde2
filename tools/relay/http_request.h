#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// One HTTP/1.x request as the relay reads it, and the pure helpers that parse
// its head and write a response. The HTTP connection calls them; they touch no
// socket, so the parsing rules can be checked on their own.
namespace zib::relay {

struct HttpRequest {
    QByteArray method;
    QString path;                             // repeated slashes collapsed, no query
    std::map<QString, QString> query;         // decoded; the first value of a repeated key wins
    std::map<QByteArray, QByteArray> headers; // names in lower case, values trimmed
    QByteArray body;

    QByteArray header(const QByteArray& lowerCaseName) const;
    // A GET asking to switch the connection to the WebSocket protocol.
    bool isWebSocketUpgrade() const;
};

// Parses the request line and headers (everything before the empty line, that
// line excluded). None for anything that is not a well-formed HTTP/1.x head.
std::optional<HttpRequest> parseHttpHead(QByteArrayView head);

// Decodes an application/x-www-form-urlencoded query: '+' is a space, %XX a
// byte, the result UTF-8.
std::map<QString, QString> decodeQuery(QByteArrayView query);

// "/a//b" -> "/a/b": a base address that ends in a slash yields paths with two.
QString collapseSlashes(const QString& path);

// Headers a response adds to the ones every response has: name, value.
using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// The complete response: status line, JSON content type and length,
// "Connection: close" (every connection carries exactly one request) and
// extraHeaders.
QByteArray formatHttpResponse(int status, const QByteArray& jsonBody, const HttpHeaders& extraHeaders = {});

// True for a Content-Type value naming application/json, with or without
// parameters ("application/json; charset=utf-8"), in any case.
bool isJsonContentType(QByteArrayView value);

} // namespace zib::relay
