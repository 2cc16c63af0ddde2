#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <string>

namespace zib {

// The kind of identity failure, in the order the recovery screen knows them.
enum class IdentityProblem { unavailable, missing, mismatch, corrupt };

// The one error of the identity layer: a message, an optional cause and the
// problem. Its text is the message, plus " (" + cause + ")" with a cause.
class IdentityKeyException : public std::exception {
public:
    IdentityKeyException(IdentityProblem problem, QString message,
                         std::optional<QString> cause = std::nullopt)
        : _problem(problem)
        , _message(std::move(message))
        , _cause(std::move(cause))
        , _text((_cause ? _message + QStringLiteral(" (") + *_cause + QLatin1Char(')') : _message)
                    .toStdString()) {}

    IdentityProblem problem() const { return _problem; }
    const QString& message() const { return _message; }
    const std::optional<QString>& cause() const { return _cause; }
    QString text() const { return QString::fromStdString(_text); }
    const char* what() const noexcept override { return _text.c_str(); }

private:
    IdentityProblem _problem;
    QString _message;
    std::optional<QString> _cause;
    std::string _text;
};

} // namespace zib
