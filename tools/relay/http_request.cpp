/*
 * Turns the bytes of a request head into an HttpRequest and builds the bytes of a reply.
 * parseHttpHead goes line by line: the first line gives method, path and query, the later ones
 * fill the header map, and a single bad line discards the whole request. header() and
 * isWebSocketUpgrade() then read that map. The body is left empty here, for the connection to fill
 * once it knows the length.
 */
#include "tools/relay/http_request.h"

#include <QList>
#include <QRegularExpression>
#include <algorithm>

namespace zib::relay {

namespace {

bool isTokenChar(char c) {
    static const QByteArray kSeparators = "!#$%&'*+-.^_`|~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSeparators.contains(c);
}

// The empty check is needed because all_of is true for an empty range.
bool isToken(QByteArrayView text) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// "Upgrade: websocket" and a "Connection" header listing "upgrade".
bool headerListContains(const QByteArray& list, QByteArrayView wanted) {
    // Whole items are compared, so "keep-alive, Upgrade" contains "upgrade" but "upgrade-later"
    // does not.
    for (const QByteArray& item : list.split(',')) {
        if (item.trimmed().compare(wanted, Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 415:
        return "Unsupported Media Type";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    // The number is still sent as given; a status without a case only loses its own phrase.
    default:
        return "Error";
    }
}

} // namespace

// The lookup compares bytes, so a name with capitals finds nothing. A missing header and an empty
// one both give an empty array.
QByteArray HttpRequest::header(const QByteArray& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? QByteArray() : it->second;
}

bool HttpRequest::isWebSocketUpgrade() const {
    return method == "GET" && headerListContains(header("upgrade"), "websocket") &&
           headerListContains(header("connection"), "upgrade");
}

std::optional<HttpRequest> parseHttpHead(QByteArrayView head) {
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    HttpRequest request;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        // Splitting at the line feed leaves the carriage return on each line but the last, whose
        // line ending belongs to the excluded end of the head: "GET / HTTP/1.1\r\nHost: a" gives
        // "GET / HTTP/1.1\r" and "Host: a".
        if (!line.endsWith('\r') && i + 1 < lines.size()) {
            return std::nullopt; // a bare line feed
        }
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (i == 0) {
            // split keeps empty parts, so a doubled space makes four parts and is refused.
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') ||
                (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
                return std::nullopt;
            }
            request.method = parts[0];
            // Only the first question mark separates: "/a//b?x=1?2" gives path "/a/b" and x =
            // "1?2". Percent escapes in the path stay undecoded.
            const qsizetype question = parts[1].indexOf('?');
            if (question < 0) {
                request.path = collapseSlashes(QString::fromLatin1(parts[1]));
            } else {
                request.path = collapseSlashes(QString::fromLatin1(parts[1].first(question)));
                request.query = decodeQuery(QByteArrayView(parts[1]).sliced(question + 1));
            }
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon))) {
            return std::nullopt; // no name, a folded line or white space before the colon
        }
        // emplace keeps the first value when a name repeats.
        request.headers.emplace(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    if (request.method.isEmpty()) {
        return std::nullopt;
    }
    return request;
}

std::map<QString, QString> decodeQuery(QByteArrayView query) {
    std::map<QString, QString> result;
    const auto decode = [](QByteArray part) {
        // Must come before percent decoding, or an escaped plus would become a space too:
        // "a+b%2Bc" gives "a b+c".
        part.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
    };
    for (const QByteArray& pair : query.toByteArray().split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        // Splitting happens before decoding, so an escaped "%3D" stays inside its key or value.
        // "a=b=c" gives a = "b=c"; a key without an equals sign gets a null string.
        const qsizetype equals = pair.indexOf('=');
        const QString key = decode(equals < 0 ? pair : pair.first(equals));
        const QString value = equals < 0 ? QString() : decode(pair.sliced(equals + 1));
        result.emplace(key, value);
    }
    return result;
}

QString collapseSlashes(const QString& path) {
    static const QRegularExpression kRepeatedSlashes(QStringLiteral("/{2,}"));
    QString collapsed = path;
    return collapsed.replace(kRepeatedSlashes, QStringLiteral("/"));
}

QByteArray formatHttpResponse(int status, const QByteArray& jsonBody, const HttpHeaders& extraHeaders) {
    QByteArray response =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(jsonBody.size()) +
        "\r\nConnection: close\r\n";
    for (const auto& [name, value] : extraHeaders) {
        response += name + ": " + value + "\r\n";
    }
    // Each header line ends itself, so this one extra line break closes the head even without
    // extra headers.
    return response + "\r\n" + jsonBody;
}

bool isJsonContentType(QByteArrayView value) {
    // Cutting at the semicolon leaves the bare type, compared as a whole: "application/json-seq"
    // does not match.
    const qsizetype parameters = value.indexOf(';');
    const QByteArrayView mediaType = (parameters < 0 ? value : value.first(parameters)).trimmed();
    return mediaType.compare("application/json", Qt::CaseInsensitive) == 0;
}

} // namespace zib::relay
